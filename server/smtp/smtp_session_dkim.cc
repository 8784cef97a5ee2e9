// DKIM signing at intake: a message from a client that may relay (SMTP AUTH on any port,
// RELAYCLIENTS, POP-before-SMTP, and so the sendmail command over loopback) whose From
// domain has a key in DKIMKEYS is signed before it is stored or queued, so every copy, every
// retry and a bounce that quotes it carry the same signature. The signer sees the message
// bytes as they go to the spool file (after the Date and Message-ID a submission port adds);
// the fields go in just below the server's trace lines, where rundle's first-line
// Return-Path rule still finds the envelope.
#include "server/smtp/smtp_session.h"

// standard
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

// platform
#include <fcntl.h>
#include <unistd.h>

// common
#include "platform/device_root.h"

namespace {

// Writes all of `data`; false with errno set.
bool WriteWhole(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t done = write(fd, data, length);
        if (done < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += done;
        length -= static_cast<size_t>(done);
    }
    return true;
}

// Copies `limit` bytes (all that is left when negative) from `from` to `to`; false with
// `error` set.
bool CopyBytes(int from, int to, int64_t limit, std::string& error) {
    char buffer[64 * 1024];
    while (limit != 0) {
        size_t want = sizeof buffer;
        if (limit > 0 && static_cast<uint64_t>(limit) < want) want = static_cast<size_t>(limit);
        const ssize_t got = read(from, buffer, want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = std::strerror(errno);
            return false;
        }
        if (got == 0) {
            if (limit > 0) error = "the message file is shorter than its trace lines";
            return limit < 0;
        }
        if (!WriteWhole(to, buffer, static_cast<size_t>(got))) {
            error = std::strerror(errno);
            return false;
        }
        if (limit > 0) limit -= got;
    }
    return true;
}

}  // namespace

void SmtpSession::StartSigning() {
    signer_.reset();
    signingKeys_.reset();
    traceBytes_ = messageBytes_;
    std::shared_ptr<const SigningKeys> keys = CurrentSigningKeys();
    if (!keys || (keys->keys.empty() && keys->domains.empty())) return;
    if (!ClientMayRelay()) return;  // mail from the internet is not ours to sign
    signingKeys_ = std::move(keys);
    signer_ = std::make_unique<DkimSigner>(std::vector<const DkimKey*>{});
}

void SmtpSession::SignStoredMessage() {
    std::unique_ptr<DkimSigner> signer = std::move(signer_);
    std::shared_ptr<const SigningKeys> keys = std::move(signingKeys_);
    if (signer == nullptr || keys == nullptr) return;
    const std::string domain = signer->FromDomain();
    if (domain.empty()) return;  // no single From address: no domain to sign for
    std::vector<const DkimKey*> use = KeysForDomain(keys->keys, domain);
    if (use.empty()) {
        if (TableNamesDomain(*keys, domain)) {
            const std::string line = "DKIM: no usable key for " + domain +
                                     " (see the errors at start or SIGHUP); message sent unsigned.";
            log_.Log(line.c_str(), kSeverityError);
        }
        return;
    }
    signer->UseKeys(use);
    std::string error;
    const std::string fields = signer->Finish(static_cast<int64_t>(std::time(nullptr)), error);
    if (fields.empty()) {
        const std::string line =
            "DKIM: cannot sign for " + domain + ": " + error + "; message sent unsigned.";
        log_.Log(line.c_str(), kSeverityError);
        return;
    }
    if (!PutSignatureFields(fields, error)) {
        const std::string line =
            "DKIM: signature for " + domain + " not written: " + error + "; message sent unsigned.";
        log_.Log(line.c_str(), kSeverityError);
        return;
    }
    std::string line = "DKIM signed for " + domain + " (s=";
    for (size_t i = 0; i < use.size(); ++i) line += (i ? "," : "") + use[i]->selector;
    line += ").";
    log_.Log(line.c_str(), kSeverityInfo);
}

bool SmtpSession::PutSignatureFields(const std::string& fields, std::string& error) {
    std::string spool;
    if (!platform::HostPath(messageFile_.Name(), spool)) {
        error = "the message file cannot be mapped";
        return false;
    }
    const std::string signedCopy = spool + ".dkim";
    const int from = open(spool.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0) {
        error = std::strerror(errno);
        return false;
    }
    const int to = open(signedCopy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (to < 0) {
        error = std::strerror(errno);
        close(from);
        return false;
    }
    bool ok = CopyBytes(from, to, static_cast<int64_t>(traceBytes_), error);
    if (ok && !WriteWhole(to, fields.data(), fields.size())) {
        error = std::strerror(errno);
        ok = false;
    }
    ok = ok && CopyBytes(from, to, -1, error);
    close(from);
    if (close(to) != 0 && ok) {
        error = std::strerror(errno);
        ok = false;
    }
    // The copy takes the spool file's name: delivery reads it by that name, and the
    // session's own handle on the old file is dropped with it at the end.
    if (ok && rename(signedCopy.c_str(), spool.c_str()) != 0) {
        error = std::strerror(errno);
        ok = false;
    }
    if (!ok) unlink(signedCopy.c_str());
    return ok;
}
