#include "rundle/bounce_store.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/device_root.h"

#include "common/key_value_file.h"

#include "server/log/syslog_client.h"
#include "server/support/spool_file.h"
#include "server/support/time_value.h"
#include "server/runtime/config.h"
#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"
#include "server/accounts/home_path.h"
#include "server/delivery/deliver_message.h"
#include "server/delivery/delivery_paths.h"
#include "server/mailauth/dkim_signer.h"
#include "server/mailauth/signing_keys.h"

namespace {

// Why a delivery left nothing behind; DeliverMessage has logged the folder and the cause.
std::string ReasonOf(const Outcome& result) {
    if (result.IsTemporary()) {
        return result.ReplyCode() == 452 ? "storage is full" : "a mail folder cannot be written";
    }
    return "delivery failed";
}

// The DKIM keys of this run, loaded once from the table DKIMKEYS names.
const SigningKeys& RunSigningKeys(SyslogClient& log) {
    static const std::shared_ptr<const SigningKeys> keys = [&log] {
        std::shared_ptr<const SigningKeys> loaded =
            LoadSigningKeys(CurrentConfig().dkimKeys.c_str());
        for (const std::string& error : loaded->errors) {
            log.Log(("DKIM key table: " + error).c_str(), kSeverityError);
        }
        return loaded;
    }();
    return *keys;
}

// The DKIM-Signature fields for the bounce, which leaves like any message: signed when its
// From domain (ME) has a key. A domain the table names whose key cannot be used goes out
// unsigned with an error line, never silently; "" then, and for a domain without keys.
std::string SignBounce(const std::string& me, const std::string& letter, SyslogClient& log) {
    const SigningKeys& table = RunSigningKeys(log);
    std::vector<const DkimKey*> keys = KeysForDomain(table.keys, me);
    if (keys.empty()) {
        if (TableNamesDomain(table, me)) {
            log.Log(("DKIM: no usable key for " + me + "; bounce sent unsigned.").c_str(),
                    kSeverityError);
        }
        return "";
    }
    DkimSigner signer(std::move(keys));
    signer.Feed(letter.data(), letter.size());
    std::string error;
    std::string signature = signer.Finish(platform::UnixSeconds(), error);
    if (signature.empty()) {
        log.Log(
            ("DKIM: cannot sign the bounce for " + me + ": " + error + "; sent unsigned.").c_str(),
            kSeverityError);
    }
    return signature;
}

// Writes the stored form of the bounce into a new spool file in TMPDIR, its signature
// below the trace lines as the server places it. False with `reason` when it cannot be
// made whole.
bool WriteSpool(SpoolFile& file, const std::string& me, const std::string& letter,
                SyslogClient& log, std::string& reason) {
    const char* folder = CurrentConfig().tmpDir.c_str();
    if (const Outcome created = file.CreateUnique(folder); created.Failed()) {
        reason = "no message file can be made in TMPDIR (" +
                 std::string(*folder != '\0' ? folder : "not set") + "): " + created.Reason();
        return false;
    }
    TimeValue now;
    const std::string trace = "Return-Path: <>\r\nReceived: by " + me + " (rundle); " +
                              now.FormatLocal() + "\r\n" + SignBounce(me, letter, log);
    if (file.Write(trace.data(), trace.size()) != trace.size() ||
        file.Write(letter.data(), letter.size()) != letter.size() || file.Flush().Failed()) {
        const Outcome failure = file.WriteFailure();
        reason = "the message file " + std::string(file.Name()) +
                 " cannot be written: " + (failure.Ok() ? "path not usable" : failure.Reason());
        file.Remove();
        return false;
    }
    return true;
}

}  // namespace

StoredBounce StoreBounce(const std::string& sender, const std::string& me,
                         const std::string& letter, SyslogClient& log) {
    StoredBounce out;
    KeyValueFile local;
    KeyValueFile remote;
    bool toPostmaster = false;
    switch (GetHomePath(sender.c_str(), nullptr)) {
        case kHomeLocalUser:
            if (!local.Set(sender.c_str(), "")) {
                out.reason = "out of memory";
                return out;
            }
            break;
        case kHomeOtherDomain:
            if (!remote.Set(sender.c_str(), "")) {
                out.reason = "out of memory";
                return out;
            }
            break;
        case kHomeBadLocalPart:
            toPostmaster = true;  // of this server's domain, but it can name no mailbox
            break;
        case kHomeNotConfigured:
            out.reason = "ME or HOMEDIR is not set";
            return out;
    }

    SpoolFile file;
    if (!WriteSpool(file, me, letter, log, out.reason)) return out;
    const std::string spoolName = file.Name();
    const char* path = spoolName.c_str();
    if (spoolName.empty()) {
        out.reason = "the message file has no usable name";
        return out;
    }
    out.name = MessageFileName(path);

    if (!toPostmaster) {
        const Outcome result = DeliverMessage(path, local, remote, log);
        if (result.Ok()) {
            // Alias expansion may have turned a local sender into addresses elsewhere.
            out.where =
                remote.IsEmpty() ? StoredBounce::Where::Mailbox : StoredBounce::Where::Queue;
            return out;
        }
        // Only a sender of this server can fail for good here (no mailbox folder, a broken
        // alias): the letter still reaches a person. Anything a later run may mend waits.
        if (!result.IsPermanent() || GetHomePath(sender.c_str(), nullptr) != kHomeLocalUser) {
            out.reason = ReasonOf(result);
            return out;
        }
    }
    KeyValueFile postmaster;
    KeyValueFile none;
    if (!postmaster.Set("postmaster", "")) {
        out.reason = "out of memory";
        return out;
    }
    const Outcome result = DeliverMessage(path, postmaster, none, log);
    if (result.Failed()) {
        out.reason =
            "neither the sender's nor the postmaster's mailbox takes it: " + ReasonOf(result);
        return out;
    }
    out.where = StoredBounce::Where::Postmaster;
    return out;
}
