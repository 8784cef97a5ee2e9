// The envelope commands of the SMTP session: MAIL records the sender and starts a new
// transaction; RCPT applies the relay policy and files each recipient as local or remote.
// Mail for a local user or an accepted domain is taken from anyone; mail for any other
// domain only from a client that passed SMTP AUTH, logged in over POP3 lately
// (POPBEFORESMTP), or connects from an address RELAYCLIENTS lists.
// On a submission port (SUBMISSIONPORT, SMTPSPORT) MAIL needs a login first, and the
// sender must be the user's own address; RCPT then takes any recipient.
#include "server/smtp/smtp_session.h"

// standard
#include <cstdint>
#include <string>

// platform
#include "platform/files.h"

// common
#include "common/key_value_file.h"
#include "common/string_routines.h"

// server
#include "server/support/client_networks.h"
#include "server/support/file_lines.h"
#include "server/support/storage_checks.h"
#include "server/runtime/config.h"
#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"
#include "server/accounts/home_path.h"
#include "server/accounts/pop_before_smtp.h"
#include "server/delivery/alias_file.h"

// this subsystem
#include "server/support/mail_address.h"
#include "server/smtp/mail_parameters.h"
#include "server/smtp/smtp_settings.h"
#include "server/smtp/submission_rules.h"

namespace {

// False when the volume of HOMEDIR has no more free space than STRAGEWATERMARK.
bool EnoughStorage() {
    uint32_t watermark = CurrentConfig().storageWatermark;
    return CheckFreeStorage(CurrentConfig().homeDir.c_str(), watermark) != 0;
}

// The number of entries of a recipient table.
uint32_t EntryCount(const KeyValueFile& table) {
    uint32_t count = 0;
    for (const char* key = table.First(); key != nullptr; key = table.Next(key)) ++count;
    return count;
}

// True when `target` (a built-in alias's local part, or null) names a mailbox folder or
// alias file, so that a message for the alias can be delivered.
bool PostmasterReachable(const char* target) {
    std::string home;
    return target != nullptr && GetHomePath(target, &home) == kHomeLocalUser &&
           platform::Exists(home.c_str());
}

}  // namespace

SmtpTurn SmtpSession::CommandMail(const char* line) {
    // Even a refused MAIL ends the transaction before it.
    remoteRecipients_.Clear();
    localRecipients_.Clear();
    sender_.Clear();

    // A submission port takes mail only from its users (RFC 6409 section 4.3).
    if (SubmissionRules() && authenticated_ == 0) {
        return Reply(530, "5.7.0 Authentication required.");
    }
    if (StrNICmp(line, "MAIL FROM:", 10) != 0) return Reply(501);
    if (!EnoughStorage()) return Reply(452);

    char address[kMailAddressMax + 1];
    if (!ParseMailAddress(address, sizeof address, line + 10, SmtpMe())) return Reply(501);
    // A client that declares its message size learns at once that it is too large, instead
    // of after sending it all.
    uint64_t declaredSize = 0;
    switch (FindMailSizeParameter(line + 10, &declaredSize)) {
        case MailSizeParameter::Malformed:
            return Reply(501, "Syntax error in SIZE parameter");
        case MailSizeParameter::Declared:
            if (declaredSize > maxMessageSize_) {
                return Reply(552, "Message size exceeds fixed maximum message size");
            }
            break;
        case MailSizeParameter::Absent:
            break;
    }
    // 8BITMIME (RFC 6152): the message is stored byte for byte either way; only a body
    // type the server does not offer is refused.
    if (FindMailBodyParameter(line + 10) == MailBodyParameter::Malformed) {
        return Reply(501, "Syntax error in parameters");
    }
    if (sender_.AppendText(address[0] == 0 ? "<>" : address) == 0) return Reply(451);
    // A user sends only as itself; users send no bounces, so "<>" is refused as well.
    if (SubmissionRules() && !SenderOwnedBy(authUser_, sender_.Data(), SmtpMe(), RcptHosts(),
                                            CurrentConfig().senderAddresses.c_str())) {
        sender_.Clear();
        return Reply(553, "5.7.1 Sender address not owned by user.");
    }

    // The refused-sender list is read for every MAIL, so an edit counts at once. A key
    // anywhere inside the sender refuses it; letter case counts.
    KeyValueFile refused;
    if (refused.Load(CurrentConfig().badMailFrom.c_str())) {
        for (const char* key = refused.First(); key != nullptr; key = refused.Next(key)) {
            if (StrStr(sender_.Data(), key) != nullptr) {
                sender_.Clear();
                return Reply(530);
            }
        }
    }
    return Reply(250);
}

SmtpTurn SmtpSession::CommandRcpt(const char* line) {
    if (!EnoughStorage()) return Reply(452);
    if (sender_.Length() == 0) return Reply(503, "Bad sequence of commands. MAIL first.");
    if (StrNICmp(line, "RCPT TO:", 8) != 0) {
        return Reply(501, "Command syntax error. RCPT <SP> TO:<forward-path> <CRLF>");
    }
    // One message to a huge list costs a copy per recipient; RFC 5321 lets the client send
    // the rest in another transaction. 0 means no limit.
    const uint32_t maxRecipients = CurrentConfig().maxRecipients;
    if (maxRecipients != 0 &&
        EntryCount(localRecipients_) + EntryCount(remoteRecipients_) >= maxRecipients) {
        return Reply(452, "Too many recipients.");
    }

    const char* me = SmtpMe();
    char address[kMailAddressMax + 1];
    if (!ParseMailAddress(address, sizeof address, line + 8, me)) return Reply(553);
    // Only "<>" parses to an address without "@": it becomes "@ME", which the home-folder
    // check below refuses for its empty local part.
    if (StrChr(address, '@') == nullptr) {
        if (StrLen(address) + StrLen(me) + 1 > kMailAddressMax) return Reply(553);
        StrCat(address, "@");
        StrCat(address, me);
    }
    const char* at = StrRChr(address, '@');
    if (static_cast<size_t>(at - address) > kLocalPartMax || StrLen(at) > kMailAddressMax ||
        StrLen(address) > kMailAddressMax) {
        return Reply(553);
    }

    if (!InAcceptedDomain(address) && !ClientMayRelay()) {
        return Reply(550, "POP3 auth first before RCPT.");
    }

    std::string home;
    switch (GetHomePath(address, &home)) {
        case kHomeLocalUser:
            // Without a mailbox folder or alias file the whole message would fail at the
            // end of DATA, for the valid recipients too: refuse this one now.
            if (!platform::Exists(home.c_str()) &&
                !PostmasterReachable(BuiltInAliasTarget(address))) {
                return Reply(550, "No such user here.");
            }
            // A recipient that cannot be stored is refused rather than silently lost.
            if (!localRecipients_.Set(address, "")) return Reply(451);
            return Reply(250, "ok");
        case kHomeOtherDomain:
            if (!remoteRecipients_.Set(address, "")) return Reply(451);
            return Reply(250, "ok");
        default:
            return Reply(550, "Mail address check failed.");
    }
}

bool SmtpSession::InAcceptedDomain(const char* address) const {
    // The match must start a domain label, so that an accepted example.com does not also
    // take mail for badexample.com.
    const KeyValueFile& accepted = RcptHosts();
    for (const char* domain = accepted.First(); domain != nullptr; domain = accepted.Next(domain)) {
        if (AddressInDomain(address, domain)) return true;
    }
    return AddressInDomain(address, SmtpMe());
}

bool SmtpSession::ClientMayRelay() const {
    if (authenticated_ != 0) return true;  // only a passed AUTH sets it

    char client[kAddressTextMax];
    if (!PeerAddress(client, sizeof client)) return false;
    const Config& config = CurrentConfig();
    if (AddressInClientList(config.relayClients.c_str(), client)) return true;

    // Off turns the POP3 gate off; it opens nothing by itself.
    if (!config.popBeforeSmtp) return false;
    PopBeforeSmtp records;
    return records.Check(config.popAuthDir.c_str(), client, config.popAuthTimeout.count());
}
