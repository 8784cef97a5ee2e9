/*
 * Runs an SMTP conversation by matching replies to commands in order. Commands sent are noted in
 * awaiting_; ReadReply takes the oldest entry, joins the lines that ReadLine cuts from input_, and
 * checks that the code fits that command. Traffic goes through Stream(), the plain socket until a
 * handshake fills tls_, with WaitUntil setting the socket's wait first. Connection failures end in
 * Fail, which closes the connection and leaves the reason in lastReply_, so later sends and reads
 * return at once. A finished message's end can wait in heldEnd_ and lead the next group of
 * commands.
 */
#include "smtpclient/smtp_client.h"

#include <cctype>
#include <chrono>
#include <climits>
#include <cstring>
#include <utility>

#include <sys/socket.h>

#include "common/ascii_case.h"
#include "common/base64.h"
#include "common/string_routines.h"

#include "server/log/syslog_client.h"
#include "server/tls/tls_stream.h"

#include "smtpclient/connector.h"
#include "smtpclient/printable_text.h"
#include "smtpclient/smtp_transcript.h"

namespace {

// Limits input that has no LF yet. ReadLine tests it before receiving up to 2048 more bytes, so
// input_ can reach 4096 + 2048 = 6144 bytes.
constexpr size_t kMaxReplyLine = 4096;
constexpr size_t kMaxReplyText = 512;
// Bounds the continuation lines: the 101st line of one reply is refused.
constexpr size_t kMaxReplyLines = 100;
// Content is sent in pieces of this size so that the wait can be renewed for each one.
constexpr size_t kSendChunk = 16384;
// The final reply to a message may take long on a busy server (RFC 5321 4.5.3.2.6).
constexpr uint32_t kQuitWaitSeconds = 5;

using Clock = std::chrono::steady_clock;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The command word of a command line: "MAIL" of "MAIL FROM:<a@b>", "EHLO" of "EHLO me".
std::string VerbOf(const std::string& line) {
    // Without a space or colon, find_first_of gives npos and substr takes the whole line, so
    // "quit" becomes "QUIT".
    std::string verb = line.substr(0, line.find_first_of(" :"));
    UpperAsciiInPlace(verb);
    return verb;
}

// Whether `code` can answer `verb` (RFC 5321 4.2 and 4.3.2, RFC 3207, RFC 4954): a first
// digit from 2 to 5 and a second from 0 to 5; an intermediate 3xx only where the command
// asks for more (354 to DATA, 334 within AUTH); DATA never completes at once with 2xx;
// STARTTLS and the greeting take only 220 as their positive reply.
bool ReplyFits(const std::string& verb, int code) {
    // For 354, kind is 3 and the middle digit is 35 % 10 = 5. A code such as 260 fails on its
    // middle digit, 6, whatever the verb.
    const int kind = code / 100;
    if (kind < 2 || kind > 5 || code / 10 % 10 > 5) return false;
    if (verb == "DATA") return code == 354 || kind >= 4;
    if (verb == "AUTH") return kind != 3 || code == 334;
    // Reached only by verbs that never ask for more input, so a 354 to MAIL is refused here. An
    // empty verb, when nothing was awaited, also gets this general rule.
    if (kind == 3) return false;
    if (verb == "STARTTLS" || verb == "greeting") return code == 220 || kind >= 4;
    return true;
}

// A base64 text owned for the length of one exchange.
struct Base64Text {
    explicit Base64Text(char* text) : text(text) {}
    ~Base64Text() { StrFree(text); }
    char* text;
};

}  // namespace

// The one-second time-out is only a starting value; WaitUntil replaces it with the time left
// before the client's own sends and receives.
SmtpClient::SmtpClient(SmtpTranscript& log, uint32_t replyTimeoutSeconds)
    : log_(log),
      replyTimeout_(replyTimeoutSeconds),
      connector_(&TcpConnector()),
      socket_(SOCK_STREAM) {
    socket_.SetTimeout(1, 0);
}

SmtpClient::Deadline SmtpClient::StepDeadline(uint32_t seconds) const {
    return Clock::now() + std::chrono::seconds(seconds);
}

// Turns an absolute deadline into a relative socket wait: 2500 ms left becomes SetTimeout(2,
// 500000). Callers repeat it before each operation, so the waits of one step shrink together
// instead of each starting afresh.
bool SmtpClient::WaitUntil(Deadline deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The cast drops fractions of a millisecond, so less than 1 ms left counts as expired and a
    // zero wait is never set.
    if (left <= 0) return false;
    // Caps the wait at 2147483 ms, about 35 minutes, which keeps both int conversions below in
    // range.
    const long long capped = std::min<long long>(left, INT_MAX / 1000);
    socket_.SetTimeout(static_cast<int>(capped / 1000), static_cast<int>(capped % 1000) * 1000);
    return true;
}

// Closes without sending QUIT; a caller that wants a polite end calls Quit first.
SmtpClient::~SmtpClient() { CloseConnection(); }

void SmtpClient::CloseConnection() {
    tls_.reset();
    socket_.Close();
}

void SmtpClient::FailTimedOut(const std::string& what) {
    Fail(what);
    timedOut_ = true;
}

void SmtpClient::FailViolated(const std::string& what) {
    Fail(what);
    violated_ = true;
    // Logs lastReply_ rather than `what`, because Fail has by then made it printable and cut it to
    // length.
    LogText(lastReply_ + ".", kSeverityInfo);
}

// An explicit verb is needed where the line does not name its command: the greeting, the end of a
// message, and the base64 lines within AUTH.
void SmtpClient::Await(const std::string& line, const char* verb) {
    awaiting_.push_back(verb != nullptr && *verb != '\0' ? std::string(verb) : VerbOf(line));
}

// Only meaningful before a command is noted in awaiting_: with a reply still due, early input may
// be that reply. Leftover bytes in input_ count too, such as a second reply that arrived together
// with the previous one.
bool SmtpClient::SpokeOutOfTurn() {
    if (!turnCheck_ || !awaiting_.empty() || !open_) return false;
    std::string early = input_;
    if (early.empty() && !tls_) {
        // On a plain connection a look at the socket costs nothing; over TLS the socket may
        // hold the server's session tickets, which are not replies.
        char peek[512];
        // MSG_PEEK leaves the bytes for a later read and MSG_DONTWAIT keeps the check from
        // delaying the command. A closed or silent socket gives 0 or -1 and is left for the
        // following send or read to discover.
        const ssize_t got = recv(socket_.Handle(), peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
        if (got > 0) early.assign(peek, static_cast<size_t>(got));
    }
    if (early.empty()) return false;
    std::string line = early.substr(0, early.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = PrintableLine(line);
    // A server may say 421 at any moment before it closes (RFC 5321 3.8): the connection is
    // ending, which is no fault.
    if (line.compare(0, 3, "421") == 0) {
        // Fail, not FailViolated, so that Violated() does not blame a server that merely announced
        // its closing.
        Fail("connection closed by " + peer_ + ": " + line);
        return true;
    }
    FailViolated("protocol violation by " + peer_ + ": reply before the command (" + line + ")");
    return true;
}

// Clears awaiting_ because no reply can follow on a closed connection; a stale entry would be
// matched against the next server's greeting. The timedOut_ and violated_ flags are left to the
// callers.
void SmtpClient::Fail(const std::string& what) {
    awaiting_.clear();
    lastReply_ = PrintableLine(what);
    if (lastReply_.size() > kMaxReplyText) lastReply_.resize(kMaxReplyText);
    open_ = false;
    CloseConnection();
}

// Quit comes first because it still talks to the old server and uses the old peer_, awaiting_ and
// heldEnd_. The state is reset only afterwards, including a new encoder so that an unfinished
// message leaves nothing in the next one.
void SmtpClient::Begin(const std::string& peer) {
    Quit();
    heldEnd_.clear();
    peer_ = peer;
    input_.clear();
    authMechanisms_.clear();
    offersStartTls_ = false;
    offersPipelining_ = false;
    offersSize_ = false;
    timedOut_ = false;
    violated_ = false;
    awaiting_.clear();
    encoder_ = DotStuffer(DotStuffer::LineEnds::AnyToCrLf);
}

void SmtpClient::LogText(const std::string& text, unsigned severity) {
    if (log_.Wants(severity)) log_.Line(SmtpTranscript::Kind::Event, logPrefix_, text, severity);
}

void SmtpClient::LogLine(SmtpTranscript::Kind kind, const std::string& text) {
    if (log_.Wants(kSeverityDebug)) log_.Line(kind, logPrefix_, text, kSeverityDebug);
}

int SmtpClient::Open(const char* address, unsigned short port, const TlsContext* implicitTls,
                     const std::string& peerName) {
    Begin(AddressWithPort(address, port));
    handshakeFailed_ = false;
    std::string why;
    bool late = false;
    const int connected = connector_->Connect(address, port, replyTimeout_, why, late);
    if (connected < 0) {
        Fail("connection to " + peer_ + " failed: " + why);
        // Set after Fail, which does not touch the flag, so that TimedOut() tells a silent host
        // from one that refused.
        timedOut_ = late;
        LogText("connect failed (" + peer_ + "): " + why + ".", kSeverityInfo);
        return 0;
    }
    socket_.SetHandle(connected);
    if (implicitTls != nullptr) {
        HandshakeLimit limit;
        // HandshakeLimit takes an int here, so a time-out of 3000000000 is clamped to INT_MAX
        // instead of turning negative.
        limit.seconds = replyTimeout_ > INT_MAX ? INT_MAX : static_cast<int>(replyTimeout_);
        std::string error;
        std::unique_ptr<TlsStream> layer =
            TlsStream::Connect(socket_, *implicitTls, peerName, limit, error);
        if (!layer) {
            Fail("TLS with " + peer_ + " failed: " + error);
            handshakeFailed_ = true;
            LogText("TLS with " + peer_ + " failed: " + error + ".", kSeverityInfo);
            return 0;
        }
        tls_ = std::move(layer);
        LogText("TLS started with " + peer_ + " (" + tls_->Protocol() + ").", kSeverityDebug);
    }
    return Greeting();
}

int SmtpClient::Adopt(int handle, const std::string& peer) {
    // Must precede SetHandle: Begin closes the socket's current descriptor, which would otherwise
    // be the one just handed over.
    Begin(peer);
    socket_.SetHandle(handle);
    return Greeting();
}

int SmtpClient::Greeting() {
    // ReadReply returns 0 at once while open_ is false, so the flag must be set before the
    // greeting is read.
    open_ = true;
    LogText("connected (" + peer_ + ").", kSeverityDebug);
    Await("", "greeting");
    return ReadReply(StepDeadline(replyTimeout_));
}

// Returns one line without its LF or CR LF and keeps the rest in input_ for the next call. That is
// how several replies arriving in one read, as with a command group, are separated.
bool SmtpClient::ReadLine(std::string& line, Deadline deadline) {
    for (;;) {
        const size_t end = input_.find('\n');
        if (end != std::string::npos) {
            line.assign(input_, 0, end);
            input_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        if (input_.size() > kMaxReplyLine) {
            FailViolated("reply line too long from " + peer_);
            return false;
        }
        if (!WaitUntil(deadline)) {
            FailTimedOut("no reply from " + peer_ + " in time");
            return false;
        }
        char buffer[2048];
        const int got = Stream().Receive(buffer, sizeof buffer);
        if (got < 0) {
            Fail("connection to " + peer_ + " lost");
            return false;
        }
        // A result of 0 adds nothing and goes round again, where WaitUntil decides whether time is
        // left.
        input_.append(buffer, static_cast<size_t>(got));
    }
}

// Every line of the reply shares one deadline. Success returns the code and stores the joined
// text, as in "250-a 250 b"; on failure the connection is closed and 0 is returned, which no valid
// code can equal.
int SmtpClient::ReadReply(Deadline deadline) {
    if (!open_) return 0;
    std::string verb;
    if (!awaiting_.empty()) {
        // Taken off before reading, so that each reply uses up exactly one entry and pipelined
        // replies stay in step with their commands.
        verb = awaiting_.front();
        awaiting_.pop_front();
    }
    std::string text;
    std::string line;
    for (size_t count = 0;; ++count) {
        if (!ReadLine(line, deadline)) return 0;
        // A bare CR, an escape sequence or any other byte a terminal or the retry state
        // would act on is not kept, logged or passed on as it came.
        line = PrintableLine(line);
        LogLine(SmtpTranscript::Kind::Received, line);
        const bool wellFormed = line.size() >= 3 && IsDigit(line[0]) && IsDigit(line[1]) &&
                                IsDigit(line[2]) &&
                                (line.size() == 3 || line[3] == ' ' || line[3] == '-');
        if (!wellFormed || count >= kMaxReplyLines) {
            FailViolated("malformed reply from " + peer_);
            return 0;
        }
        // `text` begins with the first line, so its first three characters are the code that each
        // later line must repeat.
        if (count > 0 && line.compare(0, 3, text, 0, 3) != 0) {
            FailViolated("protocol violation by " + peer_ + ": one reply with two codes (" +
                         text.substr(0, 3) + ", " + line.substr(0, 3) + ")");
            return 0;
        }
        if (!text.empty()) text += ' ';
        text += line;
        // EHLO keywords: "250-AUTH PLAIN LOGIN" (older servers write "AUTH=PLAIN LOGIN").
        if (collectKeywords_ && count > 0 && line.size() > 8 &&
            StrNICmp(line.c_str() + 4, "AUTH", 4) == 0 && (line[8] == ' ' || line[8] == '=')) {
            const char* p = line.c_str() + 9;
            while (*p != '\0') {
                while (*p == ' ') ++p;
                const char* start = p;
                while (*p != '\0' && *p != ' ') ++p;
                if (p > start) authMechanisms_.emplace_back(start, p);
            }
        }
        // Twelve is the four characters of "250-" plus the eight of STARTTLS. The whole rest of
        // the line must match, whereas SIZE below may be followed by a parameter.
        if (collectKeywords_ && count > 0 && line.size() >= 12 &&
            StrICmp(line.c_str() + 4, "STARTTLS") == 0) {
            offersStartTls_ = true;
        }
        if (collectKeywords_ && count > 0 && line.size() >= 8 &&
            StrNICmp(line.c_str() + 4, "SIZE", 4) == 0 && (line.size() == 8 || line[8] == ' ')) {
            offersSize_ = true;
        }
        if (collectKeywords_ && count > 0 && line.size() >= 14 &&
            StrICmp(line.c_str() + 4, "PIPELINING") == 0) {
            offersPipelining_ = true;
        }
        // A space or nothing after the code marks the last line; a hyphen sends the loop round for
        // another.
        if (line.size() == 3 || line[3] == ' ') {
            const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
            if (!ReplyFits(verb, code)) {
                // Cut to 256 characters so that the words around it normally still fit when Fail
                // trims the message to 512.
                const std::string shown =
                    text.size() > kMaxReplyText / 2 ? text.substr(0, kMaxReplyText / 2) : text;
                FailViolated("protocol violation by " + peer_ + ": reply " + shown +
                             " does not fit " + (verb.empty() ? std::string("the command") : verb));
                return 0;
            }
            lastReply_ = text.size() > kMaxReplyText ? text.substr(0, kMaxReplyText) : text;
            return code;
        }
    }
}

// The stream's Send waits for room within the socket's time-out, again after each bit of
// progress, and returns -1 when a wait runs out (part of the piece may have gone by then,
// so a piece is never offered twice: -1 ends the connection).
bool SmtpClient::SendRaw(const std::string& data, Deadline deadline) {
    size_t sent = 0;
    while (sent < data.size()) {
        if (!WaitUntil(deadline)) {
            FailTimedOut("sending to " + peer_ + " timed out");
            return false;
        }
        // The bound also keeps the conversion to int below in range.
        const size_t piece = std::min(data.size() - sent, kSendChunk);
        const int n = Stream().Send(data.data() + sent, static_cast<int>(piece));
        if (n != static_cast<int>(piece)) {
            // A failed send counts as a time-out only when the deadline has really passed; an
            // earlier failure is reported as a lost connection.
            if (n < 0 && Clock::now() >= deadline) {
                FailTimedOut("sending to " + peer_ + " timed out");
            } else {
                Fail("connection to " + peer_ + " lost while sending");
            }
            return false;
        }
        sent += piece;
    }
    return true;
}

// Unlike SendRaw, starts a new limit for each piece: with a 30 s time-out, a message of 40000
// bytes goes as 16384, 16384 and 7232 bytes, each with its own 30 s.
bool SmtpClient::SendContent(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        // Every wait for room may take the whole time-out: a slow link that keeps taking
        // the message gets it, however large; one that stops taking it is given up.
        const Deadline started = Clock::now();
        // A time-out of 0 is raised to 1 because WaitUntil would refuse an expired deadline and
        // leave the socket's previous wait in force.
        WaitUntil(started + std::chrono::seconds(replyTimeout_ == 0 ? 1 : replyTimeout_));
        const size_t piece = std::min(data.size() - sent, kSendChunk);
        const int n = Stream().Send(data.data() + sent, static_cast<int>(piece));
        if (n != static_cast<int>(piece)) {
            if (n < 0 && Clock::now() - started >= std::chrono::seconds(replyTimeout_)) {
                FailTimedOut("sending to " + peer_ + " timed out");
            } else {
                Fail("connection to " + peer_ + " lost while sending");
            }
            return false;
        }
        sent += piece;
    }
    return true;
}

bool SmtpClient::SendLine(const std::string& line, const char* logText, Deadline deadline) {
    if (!open_) return false;
    LogLine(SmtpTranscript::Kind::Sent, logText ? logText : line);
    return SendRaw(line + "\r\n", deadline);
}

// The deadline is fixed before sending, so a slow send leaves less time for the reply. The turn
// check must come before Await, since a pending entry would switch it off.
int SmtpClient::Exchange(const std::string& line, const char* logText, uint32_t seconds,
                         const char* verb) {
    const Deadline deadline = StepDeadline(seconds);
    if (SpokeOutOfTurn() || !SendLine(line, logText, deadline)) return 0;
    Await(line, verb);
    return ReadReply(deadline);
}

int SmtpClient::Command(const std::string& line) { return Exchange(line, nullptr, replyTimeout_); }

bool SmtpClient::SendGroup(const std::vector<std::string>& lines) {
    if (!open_) return false;
    // Within DATA (an end held back) the server has nothing to say yet either.
    if (SpokeOutOfTurn()) {
        heldEnd_.clear();
        return false;
    }
    std::string group;
    // Swapping with the empty group moves the held end to the front and clears heldEnd_ in one
    // step. Its "." is awaited first: with MAIL and RCPT following, the caller reads EndReply
    // once, then NextReply twice.
    if (!heldEnd_.empty()) {
        group.swap(heldEnd_);
        endPrefix_.swap(heldPrefix_);
        // Written directly because LogLine would use logPrefix_, which may already name the next
        // message.
        log_.Line(SmtpTranscript::Kind::Sent, endPrefix_, "(message) .", kSeverityDebug);
        Await("", ".");
    }
    for (const std::string& line : lines) {
        LogLine(SmtpTranscript::Kind::Sent, line);
        group += line;
        group += "\r\n";
        // Noted before the write, in sending order; if the write fails, Fail empties the list
        // again.
        Await(line);
    }
    return SendRaw(group, StepDeadline(replyTimeout_));
}

int SmtpClient::NextReply() { return ReadReply(StepDeadline(replyTimeout_)); }

// Keywords are collected only while the EHLO reply is read, so text in other replies cannot switch
// on an extension. Only a 5xx leads to HELO; a 4xx or a lost connection is returned as it is.
int SmtpClient::Hello(const char* me) {
    authMechanisms_.clear();
    offersStartTls_ = false;
    offersPipelining_ = false;
    offersSize_ = false;
    collectKeywords_ = true;
    const int code = Command(std::string("EHLO ") + me);
    collectKeywords_ = false;
    if (code >= 500 && code < 600) {
        // The refused reply may have had several lines and filled in keywords, which must not
        // survive into a HELO session.
        authMechanisms_.clear();
        offersStartTls_ = false;
        offersPipelining_ = false;
        offersSize_ = false;
        return Command(std::string("HELO ") + me);
    }
    return code;
}

int SmtpClient::StartTls(const TlsContext& context, const std::string& peerName) {
    const int code = Command("STARTTLS");
    // A refusal leaves the plain connection open and usable, and the caller decides whether to go
    // on without TLS.
    if (code != 220) return code;
    // Nothing the server said before its handshake belongs to the protected session.
    input_.clear();
    HandshakeLimit limit;
    limit.seconds = replyTimeout_ > INT_MAX ? INT_MAX : static_cast<int>(replyTimeout_);
    std::string error;
    std::unique_ptr<TlsStream> layer = TlsStream::Connect(socket_, context, peerName, limit, error);
    if (!layer) {
        Fail("TLS with " + peer_ + " failed: " + error);
        LogText("TLS with " + peer_ + " failed: " + error + ".", kSeverityInfo);
        return 0;
    }
    tls_ = std::move(layer);
    // What was announced before the handshake no longer counts. Until Hello runs again OffersAuth
    // is false, so Authenticate would return 504 without sending anything.
    authMechanisms_.clear();
    offersStartTls_ = false;
    offersPipelining_ = false;
    offersSize_ = false;
    LogText("TLS started with " + peer_ + " (" + tls_->Protocol() + ").", kSeverityDebug);
    return 220;
}

bool SmtpClient::OffersAuth(const char* mechanism) const {
    for (const std::string& m : authMechanisms_) {
        if (StrICmp(m.c_str(), mechanism) == 0) return true;
    }
    return false;
}

int SmtpClient::Authenticate(const std::string& user, const std::string& password) {
    if (OffersAuth("PLAIN")) {
        std::string credentials;
        // PLAIN puts a NUL before the user and another before the password: "a" and "b" give the
        // bytes 00 61 00 62, "AGEAYg==" in base64. The length is passed explicitly because a C
        // string would end at the first NUL.
        credentials += '\0';
        credentials += user;
        credentials += '\0';
        credentials += password;
        Base64Text encoded(Base64EncodeBytes(credentials.data(), credentials.size()));
        if (encoded.text == nullptr) {
            lastReply_ = "out of memory";
            return 0;
        }
        return Exchange(std::string("AUTH PLAIN ") + encoded.text, "AUTH PLAIN ****", replyTimeout_,
                        "AUTH");
    }
    if (OffersAuth("LOGIN")) {
        int code = Command("AUTH LOGIN");
        if (code != 334) return code;
        Base64Text name(Base64Encode(user.c_str()));
        if (name.text == nullptr) return 0;
        // Passing "AUTH" lets ReplyFits accept 334 here; a verb taken from the base64 text would
        // make any 3xx a violation.
        code = Exchange(name.text, "****", replyTimeout_, "AUTH");
        if (code != 334) return code;
        Base64Text secret(Base64Encode(password.c_str()));
        if (secret.text == nullptr) return 0;
        return Exchange(secret.text, "****", replyTimeout_, "AUTH");
    }
    lastReply_ = "relay host offers neither AUTH PLAIN nor AUTH LOGIN";
    return 504;
}

bool SmtpClient::SendBody(const char* data, size_t size) {
    if (!open_) return false;
    // Only the buffer is cleared; encoder_ carries on from piece to piece until HoldEnd finishes
    // it, so the pieces must come in message order.
    outBuffer_.clear();
    encoder_.Feed(data, size, outBuffer_);
    return SendContent(outBuffer_);
}

int SmtpClient::SendDataText(const std::string& dataText) {
    if (!open_) return 0;
    heldEnd_.clear();
    if (!SendContent(dataText)) return 0;
    // The text already ends with the "." line, so its final reply is due although no separate end
    // was sent.
    Await("", ".");
    endPrefix_ = logPrefix_;
    LogLine(SmtpTranscript::Kind::Sent, "(message) .");
    return EndReply();
}

void SmtpClient::HoldEnd() {
    heldEnd_.clear();
    encoder_.Finish(heldEnd_);
    // Makes heldEnd_ non-empty even when the encoder has no tail to add, which HoldsEnd, SendGroup
    // and Quit rely on.
    heldEnd_ += ".\r\n";
    // Saved now because the caller may set the next message's prefix before this end is sent.
    heldPrefix_ = logPrefix_;
}

// Borrows the finished message's prefix while reading, so that its final reply is logged under its
// own ID even if the next message's commands have already gone out.
int SmtpClient::EndReply() {
    const std::string keep = logPrefix_;
    logPrefix_ = endPrefix_;
    // The final reply may take longer than the others (RFC 5321 4.5.3.2.6: 10 minutes):
    // the whole of it within twice the time-out.
    const uint64_t seconds = static_cast<uint64_t>(replyTimeout_) * 2;
    const int code =
        ReadReply(StepDeadline(static_cast<uint32_t>(std::min<uint64_t>(seconds, UINT32_MAX))));
    logPrefix_ = keep;
    return code;
}

int SmtpClient::EndBody(bool thenQuit) {
    if (!open_) {
        heldEnd_.clear();
        return 0;
    }
    // An end already held by HoldEnd is used as it stands, since finishing the encoder twice would
    // end the message twice.
    if (heldEnd_.empty()) HoldEnd();
    outBuffer_.clear();
    outBuffer_.swap(heldEnd_);
    endPrefix_.swap(heldPrefix_);
    if (thenQuit) outBuffer_ += "QUIT\r\n";
    if (!SendContent(outBuffer_)) return 0;
    Await("", ".");
    // Queued after ".", matching the order in the write, so the final reply is never checked
    // against QUIT.
    if (thenQuit) Await("QUIT");
    log_.Line(SmtpTranscript::Kind::Sent, endPrefix_, "(message) .", kSeverityDebug);
    if (thenQuit) LogLine(SmtpTranscript::Kind::Sent, "QUIT");
    const int code = EndReply();
    if (thenQuit && open_) {
        // The message's outcome is saved first: the reply to QUIT, or a failure while waiting for
        // it, would overwrite the text and flags the caller is about to read.
        const std::string keep = lastReply_;
        const bool keepTimedOut = timedOut_;
        const bool keepViolated = violated_;
        ReadReply(StepDeadline(std::min(replyTimeout_, kQuitWaitSeconds)));
        lastReply_ = keep;
        timedOut_ = keepTimedOut;
        violated_ = keepViolated;
        open_ = false;
        CloseConnection();
    }
    return code;
}

void SmtpClient::Quit() {
    if (!heldEnd_.empty()) {
        // In the middle of DATA, QUIT would be content: the connection is dropped instead,
        // and the server discards the unfinished message.
        heldEnd_.clear();
        open_ = false;
    }
    if (open_) {
        const std::string keep = lastReply_;
        const bool keepTimedOut = timedOut_;
        const bool keepViolated = violated_;
        // What the server says to QUIT changes nothing that was settled before it.
        Exchange("QUIT", nullptr, std::min(replyTimeout_, kQuitWaitSeconds));
        lastReply_ = keep;
        timedOut_ = keepTimedOut;
        violated_ = keepViolated;
    }
    open_ = false;
    CloseConnection();
}

// Leaves timedOut_ and violated_ as they were, so the caller's own decision to stop is not held
// against the server.
void SmtpClient::Abort(const std::string& why) { Fail(why); }
