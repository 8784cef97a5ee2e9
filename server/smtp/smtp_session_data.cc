// DATA and the end of a refused message. Messages are not stored yet: DATA answers as a
// session whose message file cannot be created, so a client is never told that mail was
// taken in when it was not.
#include "server/smtp/smtp_session.h"

// standard
#include <cstdint>

// common
#include "common/string_routines.h"

// server
#include "server/core/process_objects.h"
#include "server/core/server_settings.h"
#include "server/support/storage_checks.h"

// this subsystem
#include "server/smtp/smtp_settings.h"

int SmtpSession::CommandData(const char* line) {
    receivedLines_ = 0;
    uint32_t watermark = Settings().GetInt("STRAGEWATERMARK");
    if (CheckFreeStorage(SmtpSetting("HOMEDIR"), watermark) == 0) return Reply(452);
    if (localRecipients_.IsEmpty() && remoteRecipients_.IsEmpty()) return Reply(503);
    return Reply(451, "Requested action aborted: deliver file create failed.");
}

int SmtpSession::DiscardLine(const char* line) {
    if (StrCmp(line, ".") != 0) return 250;  // dropped without a reply
    int code = mode_ == SmtpMode::DiscardFailed ? 451 : 552;
    sender_.Clear();
    localRecipients_.Clear();
    remoteRecipients_.Clear();
    mode_ = SmtpMode::Command;
    return Reply(code);
}
