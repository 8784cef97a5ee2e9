// DATA, the message lines and the end of a refused message. A message is stored in its
// own spool file in TMPDIR (three trace lines, then the lines as received, dot-unstuffed,
// with CR LF ends) and handed to delivery at the final "."; 250 goes out only when every
// byte reached the file and every copy was made. A message a user hands in (a submission
// port, or AUTH) without a Date, Message-ID or recipient field gets it at the end of its
// header section (RFC 6409 section 8).
#include "server/smtp/smtp_session.h"

// standard
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

// platform
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

// common
#include "platform/device_root.h"
#include "platform/files.h"

#include "common/grow_buffer.h"
#include "common/log_events.h"
#include "common/string_routines.h"

// server
#include "server/log/log_value.h"
#include "server/net/worker_slot.h"
#include "server/support/storage_checks.h"
#include "server/support/time_value.h"
#include "server/runtime/config.h"
#include "server/runtime/process_objects.h"
#include "server/delivery/deliver_message.h"
#include "server/delivery/remote_delivery.h"

// this subsystem
#include "server/smtp/smtp_reply.h"
#include "server/smtp/smtp_settings.h"
#include "server/smtp/trace_fields.h"

namespace {

// Lines beginning with "received:" that a message may carry; one more marks a mail loop.
constexpr int32_t kReceivedLinesAllowed = 101;

// Only a line of a single "." ends the message: ".\0" or "\0." are message lines.
bool IsFinalDot(const char* line, size_t length) { return length == 1 && line[0] == '.'; }

// The reply to a message that could not be written because of `failure`: 452 when storage
// ran out, else 451 (also when no write failed, but the file is cut short all the same).
int TemporaryFailureCode(const Outcome& failure) { return failure.ReplyCode() == 452 ? 452 : 451; }

constexpr char kStorageFullText[] = "Insufficient system storage.";

}  // namespace

SmtpTurn SmtpSession::CommandData(const char* /*line: its argument is ignored*/) {
    receivedLines_ = 0;
    dataLines_ = 0;
    dataBytes_ = 0;
    messageLineOpen_ = false;
    messageWriteFailure_ = Outcome::Success();
    uint32_t watermark = CurrentConfig().storageWatermark;
    if (CheckFreeStorage(CurrentConfig().homeDir.c_str(), watermark) == 0) return Reply(452);
    if (localRecipients_.IsEmpty() && remoteRecipients_.IsEmpty()) return Reply(503);

    // CreateUnique deletes a file left open by an earlier DATA first.
    if (messageFile_.CreateUnique(CurrentConfig().tmpDir.c_str()).Failed() || !AddTraceFields()) {
        messageFile_.Remove();
        return Reply(451, "Requested action aborted: deliver file create failed.");
    }
    header_.Reset();
    headerLineLength_ = 0;
    headerLineJudged_ = false;
    missingFieldsStored_ = false;
    messageId_.Reset();
    StartSigning();
    StartChecks();
    mode_ = SmtpMode::Data;
    return Reply(354);
}

bool SmtpSession::PeerSocketAddress(sockaddr_storage& peer) const {
    if (Slot() != nullptr &&
        (Slot()->peer.ss_family == AF_INET || Slot()->peer.ss_family == AF_INET6)) {
        peer = Slot()->peer;
        return true;
    }
    socklen_t length = sizeof peer;
    return Handle() >= 0 &&
           getpeername(Handle(), reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
           (peer.ss_family == AF_INET || peer.ss_family == AF_INET6);
}

bool SmtpSession::AddTraceFields() {
    if (sender_.Length() == 0) return false;

    char peerName[NI_MAXHOST] = {};
    char peerAddress[kAddressTextMax] = {};
    sockaddr_storage peer{};
    if (StrCmp(client_.address, kUnknownPeer) != 0) {
        // Looked up when the client connected.
        StrCopy(peerName, client_.name);
        StrCopy(peerAddress, client_.address);
    } else if (PeerSocketAddress(peer) &&
               SocketAddressText(peer, peerAddress, sizeof peerAddress)) {
        PeerHostName(peer, peerName, sizeof peerName);
    } else {
        StrCopy(peerName, kUnknownPeer);
        StrCopy(peerAddress, kUnknownPeer);
    }

    // The message's name, as its copies in the mailboxes and the queue are called.
    const std::string id = TraceMessageId(messageFile_.Name());
    // "for" only for a message to one recipient: with several it would show one of them
    // to all the others.
    const char* localFirst = localRecipients_.First();
    const char* remoteFirst = remoteRecipients_.First();
    const char* recipient = nullptr;
    if (localFirst != nullptr && remoteFirst == nullptr &&
        localRecipients_.Next(localFirst) == nullptr) {
        recipient = localFirst;
    } else if (remoteFirst != nullptr && localFirst == nullptr &&
               remoteRecipients_.Next(remoteFirst) == nullptr) {
        recipient = remoteFirst;
    }

    TimeValue now;
    TraceInfo info;
    info.sender = sender_.Data();
    info.helo = clientDomain_.Data() != nullptr ? clientDomain_.Data() : "";
    info.peerName = peerName;
    info.peerAddress = peerAddress;
    info.me = SmtpMe();
    info.with = TraceProtocol(extendedHello_, Upgraded(), authenticated_ != 0);
    info.id = id.c_str();
    info.recipient = recipient;
    info.date = now.FormatLocal();
    GrowBuffer trace;
    if (!FormatTraceFields(trace, info)) return false;
    if (messageFile_.Write(trace.Data()) != trace.Length()) {
        // The file is closed now; the first message line fails and the message ends in 451.
        log_.Log("::WriteFile failed at AddTraceFields.", kSeverityError);
        messageBytes_ = 0;
        return true;
    }
    messageBytes_ = trace.Length();
    return true;
}

bool SmtpSession::InsideMessage() const {
    return mode_ == SmtpMode::Data || mode_ == SmtpMode::DiscardRejected ||
           mode_ == SmtpMode::DiscardFailed;
}

SmtpTurn SmtpSession::MessagePiece(const char* piece, size_t length, bool endsLine) {
    const bool startsLine = !messageLineOpen_;
    messageLineOpen_ = !endsLine;
    if (startsLine && endsLine && IsFinalDot(piece, length)) return EndOfData();
    if (endsLine) ++dataLines_;
    dataBytes_ += length + (endsLine ? 2 : 0);
    if (mode_ == SmtpMode::Data) recvDATA(piece, length, startsLine, endsLine);
    // else a refused or failed message: dropped
    return SmtpTurn::Quiet();
}

SmtpTurn SmtpSession::EndOfData() {
    if (SyslogClient::Logs(kSeverityDebug)) {
        char counts[80];
        std::snprintf(counts, sizeof counts, "DATA: %u lines, %llu bytes.", dataLines_,
                      static_cast<unsigned long long>(dataBytes_));
        log_.Log(counts, kSeverityDebug);
    }

    messageId_.End();
    // A submitted message that ends within its header section gets the missing fields last.
    if (mode_ == SmtpMode::Data && UserSubmission() && header_.InHeader()) StoreMissingFields();
    const SmtpMode ended = mode_;
    // The message's id: its spool name, as the trace field, the copies and the queue name it.
    const std::string messageId = TraceMessageId(messageFile_.Name());
    const char* messageName = messageId.c_str();
    const std::string from = LogAddress(Sender());
    mode_ = SmtpMode::Command;
    messageLineOpen_ = false;
    int code = 250;
    const char* text = nullptr;
    std::string queuedAs;
    // The checks' Authentication-Results field and the copy edit that puts it in, or the
    // refusal of the checks or of the From rule.
    std::string verdictField;
    platform::CopyInsertion checked;
    Outcome refusal;
    // Why a message of ours that could be signed must go out unsigned ("": no such reason).
    std::string unsignedReason;
    // The last gathered piece of the message goes to the file before anything is judged.
    if (ended == SmtpMode::Data && messageFile_.IsOpen() && messageFile_.Flush().Failed()) {
        log_.Log("::WriteFile failed at recvDATA.", kSeverityError);
    }
    if (ended == SmtpMode::DiscardRejected) {
        code = 552;
    } else if (ended == SmtpMode::DiscardFailed || !messageFile_.IsOpen()) {
        // A failed message piece, or trace lines or a last piece that failed to reach the
        // file: what is on disk is cut short.
        code = TemporaryFailureCode(ended == SmtpMode::DiscardFailed ? messageWriteFailure_
                                                                     : messageFile_.WriteFailure());
        messageFile_.Remove();
    } else if ((refusal = CheckStoredMessage(messageName, verdictField, checked)).Failed() ||
               (refusal = CheckSubmittedFrom(unsignedReason)).Failed()) {
        // Refused by the policy of the checks, or a user's message that names someone else
        // as its sender: the message is stored nowhere.
        code = refusal.ReplyCode();
        text = refusal.Reason().c_str();
        messageFile_.Remove();
    } else {
        log_.LogFor(messageName, "message received complete. delivery start.", kSeverityInfo);
        const std::string signature = SignStoredMessage(messageName, unsignedReason);
        // A message is signed (our own users' mail) or checked (anyone else's), never both;
        // forged verdicts are left out of either.
        const platform::CopyInsertion insertion =
            verdictField.empty()
                ? platform::CopyInsertion{traceBytes_, signature, forgedVerdicts_.Finish()}
                : checked;
        uint64_t storedBytes = messageBytes_ + insertion.bytes.size();
        for (const platform::CopyRange& range : insertion.skipped) storedBytes -= range.length;
        // Logged by delivery once every copy is made, before the recipients' lines.
        unsigned recipients = 0;
        for (const char* key = localRecipients_.First(); key != nullptr;
             key = localRecipients_.Next(key)) {
            ++recipients;
        }
        for (const char* key = remoteRecipients_.First(); key != nullptr;
             key = remoteRecipients_.Next(key)) {
            ++recipients;
        }
        using namespace log_events;
        const std::string accepted = kEventAccepted + Field(kKeyConn, conversationId_) +
                                     Field(kKeyClient, client_.Text()) + Field(kKeyFrom, from) +
                                     Field(kKeySize, std::to_string(storedBytes)) +
                                     Field(kKeyRecipientCount, std::to_string(recipients)) +
                                     Field(kKeyMessageId, LogMessageId(messageId_.Value().c_str()));
        const std::string path = messageFile_.Name();
        const Outcome delivered =
            !path.empty()
                ? DeliverMessage(
                      path.c_str(), localRecipients_, remoteRecipients_, log_,
                      insertion.bytes.empty() && insertion.skipped.empty() ? nullptr : &insertion,
                      accepted.c_str())
                : Outcome::Permanent("no message file", 552);
        messageFile_.Remove();
        // Alias expansion may have added remote recipients: what counts is what was queued.
        if (delivered.Ok() && !remoteRecipients_.IsEmpty()) {
            (void)StartRemoteDelivery(path.c_str());  // not waited for; the send round retries
        }
        if (delivered.Ok()) {
            // The client learns the name the message is logged and stored under.
            ++messagesAccepted_;
            ConversationProgressed();  // the no-mail limit starts again
            queuedAs = std::string(SmtpDefaultText(250)) + " queued as " + messageName;
            text = queuedAs.c_str();
        } else if (delivered.IsTemporary()) {
            code = delivered.ReplyCode() == 452 ? 452 : 451;  // storage full, or a local fault
        } else {
            code = 552;
            text = "delivery failed.";
        }
    }
    if (code == 452) text = kStorageFullText;
    signer_.reset();
    signingKeys_.reset();
    sender_.Clear();
    localRecipients_.Clear();
    remoteRecipients_.Clear();
    const SmtpTurn replied = Reply(code, text);
    if (code != 250) LogReject("DATA", from, nullptr);
    checks_.Stop();  // after the reply: a refused message's SPF check may still be running
    return replied;
}

void SmtpSession::recvDATA(const char* piece, size_t length, bool startsLine, bool endsLine) {
    if (startsLine) {
        if (length >= 2 && piece[0] == '.' && piece[1] == '.') {  // dot-unstuffing
            ++piece;
            --length;
        }

        if (length >= 9 && StrNICmp(piece, "received:", 9) == 0) {
            if (receivedLines_++ >= kReceivedLinesAllowed) {
                messageFile_.Remove();
                log_.Log("Received header over 100 count, may be loop mail.", kSeverityWarning);
                mode_ = SmtpMode::DiscardRejected;
                return;
            }
        }
    }

    messageId_.Feed(piece, length, startsLine, endsLine);
    if (UserSubmission() && header_.InHeader()) {
        SubmissionHeaderPiece(piece, length, endsLine);
        return;
    }
    StoreMessageBytes(piece, length, endsLine);
}

void SmtpSession::SubmissionHeaderPiece(const char* piece, size_t length, bool endsLine) {
    if (headerLineJudged_) {
        headerLineJudged_ = !endsLine;
        header_.Continue(piece, length);
        StoreMessageBytes(piece, length, endsLine);
        return;
    }
    if (length > sizeof headerLineStart_ - headerLineLength_) {  // cannot happen: see the member
        headerLineLength_ = 0;
        mode_ = SmtpMode::DiscardFailed;
        messageWriteFailure_ = Outcome::Success();
        messageFile_.Remove();
        return;
    }
    std::memcpy(headerLineStart_ + headerLineLength_, piece, length);
    headerLineLength_ += length;
    const HeaderWatch::Verdict verdict =
        header_.Judge(headerLineStart_, headerLineLength_, endsLine);
    if (verdict == HeaderWatch::Verdict::Undecided) return;
    const size_t held = headerLineLength_;
    headerLineLength_ = 0;
    if (verdict == HeaderWatch::Verdict::EndsHeader) {
        StoreMissingFields();
        if (mode_ != SmtpMode::Data) return;
    }
    headerLineJudged_ = !endsLine;
    StoreMessageBytes(headerLineStart_, held, endsLine);
}

void SmtpSession::StoreMissingFields() {
    if (missingFieldsStored_) return;
    missingFieldsStored_ = true;
    const std::string fields = MissingHeaderFields(!header_.HasDate(), !header_.HasMessageId(),
                                                   !header_.HasRecipientField(), SmtpMe());
    if (fields.empty()) return;
    messageId_.AddedFields(fields);
    StoreMessageBytes(fields.data(), fields.size(), false);
}

void SmtpSession::StoreMessageBytes(const char* piece, size_t length, bool endsLine) {
    // Every byte as received, NUL included.
    bool stored = length == 0 || messageFile_.Write(piece, length) == length;
    if (stored && endsLine) stored = messageFile_.Write("\r\n") == 2;
    if (!stored) {
        log_.Log("::WriteFile failed at recvDATA.", kSeverityError);
        messageWriteFailure_ = messageFile_.WriteFailure();
        mode_ = SmtpMode::DiscardFailed;
        messageFile_.Remove();
        return;
    }
    if (signer_ != nullptr) {
        signer_->Feed(piece, length);
        if (endsLine) signer_->Feed("\r\n", 2);
    }
    if (checks_.Active()) {
        checks_.Feed(piece, length);
        if (endsLine) checks_.Feed("\r\n", 2);
    }
    forgedVerdicts_.Feed(piece, length);
    if (endsLine) forgedVerdicts_.Feed("\r\n", 2);
    messageBytes_ += length + (endsLine ? 2 : 0);
    if (messageBytes_ > maxMessageSize_) {
        messageFile_.Remove();
        log_.Log("over size mail recved.", kSeverityInfo);
        mode_ = SmtpMode::DiscardRejected;
    }
}
