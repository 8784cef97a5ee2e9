// DATA, the message lines and the end of a refused message. A message is stored in its
// own spool file in TMPDIR (three trace lines, then the lines as received, dot-unstuffed,
// with CR LF ends) and handed to delivery at the final "."; 250 goes out only when every
// byte reached the file and every copy was made.
#include "server/smtp/smtp_session.h"

// standard
#include <cstdint>
#include <cstdio>

// platform
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

// common
#include "platform/device_root.h"

#include "common/grow_buffer.h"
#include "common/string_routines.h"

// server
#include "server/delivery/deliver_message.h"
#include "server/delivery/remote_delivery.h"
#include "server/net/worker_slot.h"
#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"
#include "server/support/storage_checks.h"
#include "server/support/time_value.h"

// this subsystem
#include "server/smtp/smtp_settings.h"
#include "server/smtp/trace_fields.h"

namespace {

// Lines beginning with "received:" that a message may carry; one more marks a mail loop.
constexpr int32_t kReceivedLinesAllowed = 101;

bool IsFinalDot(const char* line) { return line[0] == '.' && line[1] == 0; }

}  // namespace

int SmtpSession::CommandData(const char* /*line: its argument is ignored*/) {
    receivedLines_ = 0;
    uint32_t watermark = Settings().GetInt("STRAGEWATERMARK");
    if (CheckFreeStorage(SmtpSetting("HOMEDIR"), watermark) == 0) return Reply(452);
    if (localRecipients_.IsEmpty() && remoteRecipients_.IsEmpty()) return Reply(503);

    // CreateUnique deletes a file left open by an earlier DATA first.
    if (!messageFile_.CreateUnique(SmtpSetting("TMPDIR")) || !AddTraceFields()) {
        messageFile_.Remove();
        return Reply(451, "Requested action aborted: deliver file create failed.");
    }
    mode_ = SmtpMode::Data;
    return Reply(354);
}

bool SmtpSession::PeerSocketAddress(sockaddr_in& peer) const {
    if (Slot() != nullptr && Slot()->peer.sin_family == AF_INET) {
        peer = Slot()->peer;
        return true;
    }
    socklen_t length = sizeof peer;
    return Handle() >= 0 &&
           getpeername(Handle(), reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
           peer.sin_family == AF_INET;
}

bool SmtpSession::AddTraceFields() {
    if (sender_.Length() == 0) return false;

    char peerName[NI_MAXHOST] = {};
    char peerAddress[16] = {};
    sockaddr_in peer{};
    if (PeerSocketAddress(peer)) {
        PeerHostName(peer, peerName, sizeof peerName);
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&peer.sin_addr);
        std::snprintf(peerAddress, sizeof peerAddress, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2],
                      bytes[3]);
    } else {
        StrCopy(peerName, kUnknownPeer);
        StrCopy(peerAddress, kUnknownPeer);
    }

    TimeValue now;
    GrowBuffer trace;
    if (!FormatTraceFields(trace, sender_.Data(), peerName, peerAddress, SmtpMe(),
                           now.FormatLocal(), Upgraded() ? "ESMTPS" : nullptr)) {
        return false;
    }
    if (messageFile_.Write(trace.Data()) != trace.Length()) {
        // The file is closed now; the first message line fails and the message ends in 451.
        log_.Log("::WriteFile failed at AddTraceFields.", kSeverityError);
        messageBytes_ = 0;
        return true;
    }
    messageBytes_ = trace.Length();
    return true;
}

int SmtpSession::recvDATA(const char* line) {
    if (IsFinalDot(line)) {
        mode_ = SmtpMode::Command;
        if (!messageFile_.IsOpen()) {
            // The trace lines failed to reach the file (logged then) and no message line
            // came to find it: what is on disk is cut short and must not be delivered.
            messageFile_.Remove();
            sender_.Clear();
            localRecipients_.Clear();
            remoteRecipients_.Clear();
            return Reply(451);
        }
        log_.Log("message received complete. delivery start.", kSeverityInfo);
        char path[platform::kSystemPathBuffer] = {};
        bool delivered = messageFile_.NameNarrow(path, sizeof path) != 0 &&
                         DeliverMessage(path, localRecipients_, remoteRecipients_, log_);
        messageFile_.Remove();
        // Alias expansion may have added remote recipients: what counts is what was queued.
        if (delivered && !remoteRecipients_.IsEmpty()) {
            StartRemoteDelivery(path);  // not waited for; the send round retries
        }
        sender_.Clear();
        localRecipients_.Clear();
        remoteRecipients_.Clear();
        return delivered ? Reply(250) : Reply(552, "delivery failed.");
    }

    if (line[0] == '.' && line[1] == '.') ++line;  // dot-unstuffing

    if (StrNICmp(line, "received:", 9) == 0) {
        if (receivedLines_++ >= kReceivedLinesAllowed) {
            messageFile_.Remove();
            log_.Log("Received header over 100 count, may be loop mail.", kSeverityWarning);
            mode_ = SmtpMode::DiscardRejected;
            return 250;
        }
    }

    size_t written = messageFile_.WriteLine(line);
    if (written == 0) {
        log_.Log("::WriteFile failed at recvDATA.", kSeverityError);
        mode_ = SmtpMode::DiscardFailed;
        messageFile_.Remove();
        return 250;
    }
    messageBytes_ += written;
    if (messageBytes_ > maxMessageSize_) {
        messageFile_.Remove();
        log_.Log("over size mail recved.", kSeverityInfo);
        mode_ = SmtpMode::DiscardRejected;
    }
    return 250;
}

int SmtpSession::DiscardLine(const char* line) {
    if (!IsFinalDot(line)) return 250;  // dropped without a reply
    int code = mode_ == SmtpMode::DiscardFailed ? 451 : 552;
    sender_.Clear();
    localRecipients_.Clear();
    remoteRecipients_.Clear();
    mode_ = SmtpMode::Command;
    return Reply(code);
}
