// DKIM signing at intake: a message from a client that may relay (SMTP AUTH on any port,
// RELAYCLIENTS, POP-before-SMTP, and so the sendmail command over loopback) whose From
// domain has a key in DKIMKEYS is signed before it is stored or queued, so every copy, every
// retry and a bounce that quotes it carry the same signature. The signer sees the message
// bytes as they go to the spool file (after the Date, Message-ID and To fields a user's
// message is given); the fields go in just below the server's trace lines, where rundle's
// first-line Return-Path rule still finds the envelope. They are put there as delivery
// copies the spool file into the mailboxes and the queue: no extra copy of the message is
// written. Such a message that goes out unsigned is never silent: an event line says why.
#include "server/smtp/smtp_session.h"

// standard
#include <ctime>
#include <string>
#include <vector>

// server
#include "common/log_events.h"

#include "server/log/log_value.h"

void SmtpSession::StartSigning() {
    signer_.reset();
    signingKeys_.reset();
    traceBytes_ = messageBytes_;
    ownMail_ = ClientMayRelay();
    if (!ownMail_) return;  // mail from the internet is not ours to sign
    std::shared_ptr<const SigningKeys> keys = CurrentSigningKeys();
    if (!keys || (keys->keys.empty() && keys->domains.empty())) return;
    signingKeys_ = std::move(keys);
    signer_ = std::make_unique<DkimSigner>(std::vector<const DkimKey*>{});
}

void SmtpSession::LogUnsigned(const char* messageName, const std::string& domain,
                              const std::string& reason) {
    using namespace log_events;
    std::string line = kEventDkim + Field(kKeyStatus, kStatusUnsigned);
    if (!domain.empty()) line += Field(kKeyDomain, LogValue(domain.c_str()));
    line += " (" + reason + ")";
    log_.LogFor(messageName, line.c_str(), kSeverityInfo);
}

std::string SmtpSession::SignStoredMessage(const char* messageName,
                                           const std::string& unsignedReason) {
    std::unique_ptr<DkimSigner> signer = std::move(signer_);
    std::shared_ptr<const SigningKeys> keys = std::move(signingKeys_);
    if (!ownMail_) return "";
    if (!unsignedReason.empty()) {
        LogUnsigned(messageName, "", unsignedReason);
        return "";
    }
    if (signer == nullptr || keys == nullptr) {
        LogUnsigned(messageName, "", "no DKIM keys");
        return "";
    }
    // A message of header fields alone has no empty line: its header ends with the data.
    signer->EndOfInput();
    const std::string domain = signer->FromDomain();
    if (domain.empty()) {
        LogUnsigned(messageName, "", signer->FromProblem());
        return "";
    }
    std::vector<const DkimKey*> use = KeysForDomain(keys->keys, domain);
    if (use.empty()) {
        if (TableNamesDomain(*keys, domain)) {
            const std::string line = "DKIM: no usable key for " + domain +
                                     " (see the errors at start or SIGHUP); message sent unsigned.";
            log_.Log(line.c_str(), kSeverityError);
            LogUnsigned(messageName, domain, "no usable key for the From domain");
        } else {
            LogUnsigned(messageName, domain, "no key for the From domain");
        }
        return "";
    }
    signer->UseKeys(use);
    std::string error;
    std::string fields = signer->Finish(static_cast<int64_t>(std::time(nullptr)), error);
    if (fields.empty()) {
        const std::string line =
            "DKIM: cannot sign for " + domain + ": " + error + "; message sent unsigned.";
        log_.Log(line.c_str(), kSeverityError);
        LogUnsigned(messageName, domain, error);
        return "";
    }
    std::string line = "DKIM signed for " + domain + " (s=";
    for (size_t i = 0; i < use.size(); ++i) line += (i ? "," : "") + use[i]->selector;
    line += ").";
    log_.Log(line.c_str(), kSeverityInfo);
    return fields;
}
