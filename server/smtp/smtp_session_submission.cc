// The From rule of mail a user hands in after AUTH (on the submission ports, and on port 25):
// the message's From fields may name only the user's own addresses, by the rule MAIL FROM
// follows on the submission ports (its name at ME or an accepted domain, or an address the
// SENDERADDRESSES file lists for it). Otherwise a user could have the server sign, and so
// vouch for, mail in another user's or another keyed domain's name. HEADERFROMPOLICY
// chooses what happens to such a message: refused at the end of DATA (refuse, the default),
// or taken and sent unsigned (unsigned).
#include "server/smtp/smtp_session.h"

// standard
#include <string>

// common
#include "common/string_routines.h"

// server
#include "server/log/log_value.h"
#include "server/runtime/config.h"
#include "server/runtime/process_objects.h"

// this subsystem
#include "server/smtp/smtp_settings.h"
#include "server/smtp/submission_rules.h"

Outcome SmtpSession::CheckSubmittedFrom(std::string& unsignedReason) {
    unsignedReason.clear();
    if (authenticated_ == 0) return Outcome::Success();  // no login: no user whose addresses count
    const HeaderFromJudgement judgement =
        JudgeHeaderFrom(header_.FromValues(), authUser_, SmtpMe(), RcptHosts(),
                        CurrentConfig().senderAddresses.c_str());
    std::string reason;
    std::string text;  // the reply
    switch (judgement.verdict) {
        case HeaderFromVerdict::Owned:
        case HeaderFromVerdict::NoFrom:
            return Outcome::Success();
        case HeaderFromVerdict::Unreadable:
            reason = "From field not readable as addresses";
            text = "5.7.1 From field not readable as addresses.";
            break;
        case HeaderFromVerdict::NotOwned:
            reason = "From " + LogAddress(judgement.address.c_str()) + " not owned by user " +
                     LogValue(authUser_);
            text = "5.7.1 From address not owned by user.";
            break;
    }
    if (CurrentConfig().headerFromUnsigned) {
        unsignedReason = reason;
        return Outcome::Success();
    }
    log_.Log(("Message refused: " + reason + ".").c_str(), kSeverityInfo);
    return Outcome::Permanent(text, 553);
}
