// The command loop, the dispatcher, replies and the simple commands of the SMTP session.
// MAIL and RCPT are in smtp_session_envelope.cc, AUTH in smtp_session_auth.cc and DATA in
// smtp_session_data.cc.
#include "server/smtp/smtp_session.h"

// standard
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

// platform
#include <netdb.h>
#include <sys/socket.h>

// common
#include "common/log_events.h"
#include "common/string_routines.h"

// server
#include "server/log/log_value.h"
#include "server/net/worker_slot.h"
#include "server/support/mail_address.h"
#include "server/tls/server_tls.h"
#include "server/tls/tls_context.h"
#include "server/runtime/config.h"
#include "server/runtime/process_objects.h"

// this subsystem
#include "server/smtp/smtp_command.h"
#include "server/smtp/smtp_reply.h"
#include "server/smtp/smtp_settings.h"

namespace {

// A line that is, or was meant as, AUTH: the word may stand after blanks or run on into
// its argument, and is hidden from the log all the same.
bool IsAuthLine(const char* line) {
    while (*line == ' ' || *line == '\t') ++line;
    return StrNICmp(line, "AUTH", 4) == 0;
}

// The text after the command's ":" ("MAIL FROM:<a>" gives "<a>"), or after the command word
// when there is none.
const char* AfterColon(const char* line) {
    const char* colon = StrChr(line, ':');
    if (colon != nullptr) return colon + 1;
    while (*line != 0 && *line != ' ') ++line;
    return line;
}

// The line area of the command loop: 1000 bytes, of which ReadLine fills at most 998, so a
// line always reaches the handlers terminated.
constexpr int kLineArea = 1000;

// Commands that move no mail, counted against SmtpSession::kJunkCommandLimit: NOOP, RSET,
// VRFY, EXPN, HELP, unknown commands, and HELO or EHLO once the client has greeted (and,
// in the command loop, command lines too long to take).
bool MovesNoMail(SmtpCommand command, bool helloSeen) {
    switch (command) {
        case SmtpCommand::Noop:
        case SmtpCommand::Rset:
        case SmtpCommand::Vrfy:
        case SmtpCommand::Expn:
        case SmtpCommand::Help:
        case SmtpCommand::Unknown:
            return true;
        case SmtpCommand::Ehlo:
        case SmtpCommand::Helo:
            return helloSeen;
        default:
            return false;
    }
}

}  // namespace

SmtpSession::SmtpSession(WorkerSlot* slot) : LineConnection(1024, slot) {
    log_.SetFacility(kFacilityMail);
    log_.SetTag(log_events::kTagSmtp);
    ForgetClient();
    ReadMaxMessageSize();
}

void SmtpSession::ReadMaxMessageSize() {
    maxMessageSize_ = CurrentConfig().maxMailSize;  // at least 65536 (the schema's range)
}

SmtpSession::~SmtpSession() = default;

bool SmtpSession::LoginPermitted() const {
    return Upgraded() ||
           (!SubmissionRules() && !TlsRequiredForPlain(CurrentConfig().tlsRequiredForPlain));
}

int SmtpSession::Run() {
    ReadMaxMessageSize();  // per connection, so that a reload of the settings counts
    mode_ = SmtpMode::Command;
    authenticated_ = 0;  // set only by a passed AUTH
    authUser_[0] = 0;
    loginUser_[0] = 0;
    loginAwaitingPassword_ = false;
    junkCommands_ = 0;
    helloSeen_ = false;
    messagesAccepted_ = 0;
    authMethod_ = "";

    NewConversationId('S', conversationId_);
    log_.SetId(conversationId_);
    sockaddr_storage peer{};
    client_.Describe(PeerSocketAddress(peer) ? &peer : nullptr, Handle());
    {
        char connect[NI_MAXHOST + kAddressTextMax + 64];
        std::snprintf(connect, sizeof connect, "connect client=%s:%u port=%u",
                      client_.Text().c_str(), client_.port, client_.localPort);
        log_.Log(connect, kSeverityInfo);
    }

    bool conversing = true;
    if (ImplicitTls()) {
        // The handshake of the SMTPS port comes before the greeting and counts against the
        // same idle limit as a command line.
        const TlsContext* tls = ServerTls();
        std::string error = "no certificate loaded";
        if (tls == nullptr || !AcceptTls(*tls, IdleRounds(), error)) {
            LogTlsFailed(error);
            conversing = false;
        } else {
            LogTlsStarted();
        }
    }
    GrowBuffer greeting;
    conversing = conversing && greeting.AppendText(SmtpMe()) != 0 &&
                 greeting.AppendText(" ESMTP") != 0 && Reply(220, greeting.Data()).GoesOn();

    BeginConversation(CurrentConfig().smtpSessionLimit.count(), NoMailLimit());
    char line[kLineArea] = {};
    while (conversing) {
        if (!ConversationMayGoOn()) {
            log_.Log("Conversation time limit reached.", kSeverityInfo);
            break;
        }
        if (InsideMessage()) {
            // Message lines pass in pieces of any length and are not logged one by one.
            bool endsLine = false;
            const int length = ReadMessagePiece(line, kLineArea, endsLine, Slot(), IdleRounds());
            if (length < 0) break;
            if (StopRequested()) {
                (void)Reply(421);  // the conversation ends either way
                break;
            }
            conversing = MessagePiece(line, static_cast<size_t>(length), endsLine).GoesOn();
            continue;
        }
        // Between messages a line is waited for no longer than the no-mail limit leaves.
        int wait = IdleRounds();
        const int64_t left = ProgressSecondsLeft();
        if (left == 0) {
            (void)CloseForNoMail();
            break;
        }
        if (left > 0 && left < wait) wait = static_cast<int>(left);
        const int length = ReadLine(line, kCommandLineMax, Slot(), wait);
        if (length == kLineTooLong) {
            const bool junk = mode_ == SmtpMode::Command && ++junkCommands_ > kJunkCommandLimit;
            conversing = (junk ? CloseForJunk() : RefuseLongLine()).GoesOn();
            continue;
        }
        if (length < 0) {
            if (ProgressSecondsLeft() == 0 && !StopRequested()) (void)CloseForNoMail();
            break;
        }
        LogReceivedLine(line);
        if (StopRequested()) {
            (void)Reply(421);  // the conversation ends either way
            break;
        }
        conversing = Dispatch(line).GoesOn();
    }

    ConversationEnding();
    {
        const std::string closed =
            log_events::kEventDisconnect +
            log_events::Field(log_events::kKeyClient, client_.Text()) +
            log_events::Field(log_events::kKeyMessages, std::to_string(messagesAccepted_));
        log_.Log(closed.c_str(), kSeverityInfo);
    }
    log_.Log("Connection closed.", kSeverityDebug);
    messageLineOpen_ = false;
    messageFile_.Remove();  // a message cut off by the end of the connection is dropped
    Close();
    ForgetClient();
    receivedLines_ = 0;
    authUser_[0] = 0;
    loginUser_[0] = 0;
    loginAwaitingPassword_ = false;
    lastReply_.clear();
    log_.SetId(nullptr);
    conversationId_[0] = 0;
    client_.Clear();
    return 1;
}

int SmtpSession::IdleRounds() const {
    // The conversation's own settings; a value beyond int range is as good as no limit.
    const uint32_t idleRounds = CurrentConfig().smtpdTimeout.count();
    return idleRounds > INT_MAX ? INT_MAX : static_cast<int>(idleRounds);
}

void SmtpSession::LogTlsStarted() {
    std::string text = "TLS started (";
    text += Stream().Protocol() != nullptr ? Stream().Protocol() : "?";
    text += ").";
    log_.Log(text.c_str(), kSeverityInfo);
    const std::string event = std::string("tls version=") + LogValue(Stream().Protocol()) +
                              " cipher=" + LogValue(TlsCipher());
    log_.Log(event.c_str(), kSeverityInfo);
}

void SmtpSession::LogTlsFailed(const std::string& error) {
    const std::string text = "TLS handshake failed: " + error + ". client=" + client_.Text();
    log_.Log(text.c_str(), kSeverityInfo);
}

void SmtpSession::LogLogin(const char* user, bool ok) {
    using namespace log_events;
    const std::string text =
        kEventLogin + Field(kKeyUser, LogValue(user)) + Field(kKeyMethod, authMethod_) +
        Field(kKeyStatus, ok ? kStatusOk : kStatusFailed) + Field(kKeyClient, client_.Text());
    log_.Log(text.c_str(), kSeverityInfo);
}

void SmtpSession::LogReject(const char* stage, const std::string& from, const std::string* to) {
    using namespace log_events;
    std::string text = kEventReject + Field(kKeyStage, stage) + Field(kKeyFrom, from);
    if (to != nullptr) text += Field(kKeyTo, *to);
    text += Field(kKeyClient, client_.Text()) + Field(kKeyStatus, kStatusRejected) + " (" +
            lastReply_ + ")";
    log_.Log(text.c_str(), kSeverityInfo);
}

std::string SmtpSession::EnvelopeAddress(const char* argument) const {
    char address[kMailAddressMax + 1];
    if (ParseMailAddress(address, sizeof address, argument, SmtpMe())) {
        return LogAddress(address);
    }
    // Not an address the server takes: what stands between the brackets (or the first word).
    while (*argument == ' ') ++argument;
    std::string raw(argument);
    if (!raw.empty() && raw[0] == '<') {
        const size_t close = raw.find('>');
        raw = raw.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else {
        raw = raw.substr(0, raw.find(' '));
    }
    if (raw.size() > kMailAddressMax) raw.resize(kMailAddressMax);
    return raw.empty() ? "<>" : LogAddress(raw.c_str());
}

void SmtpSession::LogReceivedLine(const char* line) {
    if (!SyslogClient::Logs(kSeverityDebug)) return;
    // Every line of an AUTH exchange holds a user name, a password or a response made from
    // one (which, beside its challenge, gives the password away to a dictionary search).
    if (mode_ == SmtpMode::AuthLogin || mode_ == SmtpMode::AuthPlain ||
        mode_ == SmtpMode::AuthCramMd5) {
        log_.Log("****", kSeverityDebug);
        return;
    }
    if (mode_ == SmtpMode::Command && IsAuthLine(line)) {
        // The command and a known mechanism; an initial response or anything else is hidden.
        char mechanism[16] = {};
        const bool known = LineConnection::GetWord(line, mechanism, sizeof mechanism - 1, 0) &&
                           (StrICmp(mechanism, "PLAIN") == 0 || StrICmp(mechanism, "LOGIN") == 0 ||
                            StrICmp(mechanism, "CRAM-MD5") == 0);
        const std::string shown = LineConnection::HideArguments(line, 4, known ? 1 : 0);
        log_.Log(shown.c_str(), kSeverityDebug);
        return;
    }
    log_.Log(line, kSeverityDebug);
}

bool SmtpSession::StopRequested() const { return Slot() != nullptr && Slot()->stop.load() != 0; }

SmtpTurn SmtpSession::RefuseLongLine() {
    // A line too long for an AUTH exchange ends the exchange, as any 5xx reply does, so
    // the client's next line is not taken for a password.
    if (mode_ == SmtpMode::AuthLogin || mode_ == SmtpMode::AuthPlain ||
        mode_ == SmtpMode::AuthCramMd5) {
        mode_ = SmtpMode::Command;
        loginAwaitingPassword_ = false;
        challenge_.reset();
    }
    return Reply(500, "Line too long.");
}

SmtpTurn SmtpSession::Dispatch(char* line) {
    switch (mode_) {
        case SmtpMode::Command:
            break;
        case SmtpMode::Data:
        case SmtpMode::DiscardRejected:
        case SmtpMode::DiscardFailed:
            return MessagePiece(line, StrLen(line), true);
        case SmtpMode::AuthLogin:
            return AuthLoginLine(line);
        case SmtpMode::AuthPlain:
            return AuthPlainLine(line);
        case SmtpMode::AuthCramMd5:
            return AuthCramMd5Line(line);
    }

    const SmtpCommand command = MatchSmtpCommand(line);
    if (MovesNoMail(command, helloSeen_) && ++junkCommands_ > kJunkCommandLimit) {
        return CloseForJunk();
    }
    if (command == SmtpCommand::Ehlo || command == SmtpCommand::Helo) helloSeen_ = true;
    if (HasHighBitByte(line)) return Reply(500);

    switch (command) {
        case SmtpCommand::Noop:
            return Reply(250);
        case SmtpCommand::Help:
            return Reply(214, "NOOP,EHLO,HELO,MAIL RCPT,DATA,RSET,VRFY,EXPN,QUIT");
        case SmtpCommand::Ehlo:
            return CommandEhlo(line);
        case SmtpCommand::Helo:
            return CommandHelo(line);
        case SmtpCommand::Auth:
            return CommandAuth(line);
        case SmtpCommand::Mail: {
            const SmtpTurn result = CommandMail(line);
            if (result.Refused()) LogReject("MAIL", EnvelopeAddress(AfterColon(line)), nullptr);
            return result;
        }
        case SmtpCommand::Rcpt: {
            const SmtpTurn result = CommandRcpt(line);
            if (result.Refused()) {
                const std::string to = EnvelopeAddress(AfterColon(line));
                LogReject("RCPT", LogAddress(Sender()), &to);
            }
            return result;
        }
        case SmtpCommand::Data: {
            // A message on its way: the commands before it were no idle talk.
            const SmtpTurn result = CommandData(line);
            if (result.Code() == 354) junkCommands_ = 0;
            if (result.Refused()) LogReject("DATA", LogAddress(Sender()), nullptr);
            return result;
        }
        case SmtpCommand::Rset:
            return Reset();
        case SmtpCommand::Vrfy:
            return Reply(252, "Cannot VRFY user.");
        case SmtpCommand::Expn:
            return Reply(550, "Access denied to you.");
        case SmtpCommand::Quit:
            // The client may reconnect the moment it has the 221: the worker must already
            // count as about to be free.
            ConversationEnding();
            (void)Reply(221, SmtpMe());
            return SmtpTurn::End(221);
        case SmtpCommand::StartTls:
            return CommandStartTls(line);
        case SmtpCommand::Unknown:
            break;
    }
    return Unimplemented();
}

SmtpTurn SmtpSession::CloseForJunk() {
    char client[kAddressTextMax];
    PeerAddress(client, sizeof client);
    const std::string text =
        std::string("Too many commands without mail from ") + client + ", connection closed.";
    log_.Log(text.c_str(), kSeverityWarning);
    ConversationEnding();
    GrowBuffer reply;
    if (reply.AppendText(SmtpMe()) != 0 &&
        reply.AppendText(" Too many commands without mail, closing connection.") != 0) {
        (void)Reply(421, reply.Data());
    }
    return SmtpTurn::End(421);
}

uint32_t SmtpSession::NoMailLimit() { return CurrentConfig().smtpNoMailLimit.count(); }

SmtpTurn SmtpSession::CloseForNoMail() {
    char client[kAddressTextMax];
    PeerAddress(client, sizeof client);
    const std::string seconds = std::to_string(NoMailLimit());
    const std::string text = std::string("No mail from ") + client + " within " + seconds +
                             " seconds, connection closed.";
    log_.Log(text.c_str(), kSeverityWarning);
    ConversationEnding();
    const std::string reply =
        std::string("4.4.2 ") + SmtpMe() + " No mail within " + seconds + " seconds, closing.";
    (void)Reply(421, reply.c_str());
    return SmtpTurn::End(421);
}

SmtpTurn SmtpSession::Unimplemented() {
    // Sent as it stands and not logged; a failed send shows at the next read.
    static const char kUnimplemented[] = "502 unimplemented\r\n";
    SendRaw(kUnimplemented, sizeof kUnimplemented - 1);
    return SmtpTurn::Sent(502);
}

SmtpTurn SmtpSession::CommandStartTls(const char* line) {
    const TlsContext* tls = ServerTls();
    if (tls == nullptr) return Unimplemented();  // as before TLS existed: no such command
    if (Upgraded()) return Reply(503);
    for (const char* p = line + 8; *p != '\0'; ++p) {
        if (*p != ' ') return Reply(501, "Syntax error (no parameters allowed)");
    }
    if (!Reply(220, "Ready to start TLS").GoesOn()) return SmtpTurn::End();
    // AcceptTls drops whatever the client sent after STARTTLS in the clear: such lines must
    // never be taken as commands of the protected session.
    std::string error;
    if (!AcceptTls(*tls, IdleRounds(), error)) {
        LogTlsFailed(error);
        return SmtpTurn::End();
    }
    LogTlsStarted();
    // Nothing learnt before the handshake holds (RFC 3207 4.2): the client starts over
    // with EHLO, and a login made in the clear is forgotten.
    ForgetClient();
    authenticated_ = 0;
    authUser_[0] = 0;
    loginUser_[0] = 0;
    loginAwaitingPassword_ = false;
    helloSeen_ = false;  // the EHLO that must follow is no repeat
    return SmtpTurn::Sent(220);
}

SmtpTurn SmtpSession::Reply(int code, const char* text) {
    GrowBuffer line;
    if (!FormatSmtpReply(line, code, text)) return SmtpTurn::End();
    log_.Log(line.Data(), kSeverityDebug);
    lastReply_.assign(line.Data(), line.Length());
    if (line.Append("\r\n", 2) == 0) return SmtpTurn::End();
    return SendRaw(line.Data(), line.Length()) ? SmtpTurn::Sent(code) : SmtpTurn::End();
}

SmtpTurn SmtpSession::Reset() {
    ClearTransaction();
    return Reply(250);
}

void SmtpSession::ClearTransaction() {
    remoteRecipients_.Clear();
    localRecipients_.Clear();
    sender_.Clear();
    mode_ = SmtpMode::Command;
    messageLineOpen_ = false;
    challenge_.reset();
}

void SmtpSession::ForgetClient() {
    ClearTransaction();
    clientDomain_.Clear();
    extendedHello_ = false;
}

bool SmtpSession::SendRaw(const char* data, size_t length) {
    if (length > INT_MAX) return false;
    return Stream().Send(data, static_cast<int>(length)) == static_cast<int>(length);
}

bool SmtpSession::PeerAddress(char* out, int size) const {
    if (PeerAddressText(out, size)) return true;
    if (size > 0) {
        StrCopyN(out, "unknown", static_cast<size_t>(size - 1));
        out[size - 1] = 0;
    }
    return false;
}

bool SmtpSession::TakeClientDomain(const char* line, SmtpTurn& result) {
    char domain[256] = {};
    // Refused: no word, only spaces after the command, or a word over 255 characters.
    if (LineConnection::GetWord(line, domain, sizeof domain - 1, 0) == 0 || domain[0] == 0) {
        result = Reply(500, "ehlo requires domain address");
        return false;
    }
    ForgetClient();
    if (clientDomain_.AppendText(domain) == 0) {
        result = Reply(554, "critical error, low memory.");
        return false;
    }
    return true;
}

SmtpTurn SmtpSession::CommandHelo(const char* line) {
    SmtpTurn result = SmtpTurn::End();
    if (!TakeClientDomain(line, result)) return result;
    extendedHello_ = false;
    return Reply(250, SmtpMe());
}

SmtpTurn SmtpSession::CommandEhlo(const char* line) {
    SmtpTurn result = SmtpTurn::End();
    if (!TakeClientDomain(line, result)) return result;
    extendedHello_ = true;

    // The intermediate lines go out as they stand; a failed send shows at the next read.
    GrowBuffer first;
    if (first.AppendText("250-") != 0 && first.AppendText(SmtpMe()) != 0 &&
        first.Append("\r\n", 2) != 0) {
        SendRaw(first.Data(), first.Length());
    }
    if (ServerTls() != nullptr && !Upgraded()) {
        static const char kStartTls[] = "250-STARTTLS\r\n";
        log_.Log("250-STARTTLS", kSeverityDebug);
        SendRaw(kStartTls, sizeof kStartTls - 1);
    }
    // A submission port, and any port while TLSREQUIREDFORPLAIN holds, offers AUTH only
    // once the connection is protected.
    if (authenticated_ == 0 && LoginPermitted()) {
        char mechanisms[64] = "250-AUTH";
        if (CurrentConfig().authPlain) StrCat(mechanisms, " PLAIN");
        if (CurrentConfig().authLogin) StrCat(mechanisms, " LOGIN");
        if (CurrentConfig().authCramMd5) StrCat(mechanisms, " CRAM-MD5");
        // No mechanism is on: no AUTH line at all.
        if (StrCmp(mechanisms, "250-AUTH") != 0) {
            log_.Log(mechanisms, kSeverityDebug);
            StrCat(mechanisms, "\r\n");
            SendRaw(mechanisms, StrLen(mechanisms));
        }
    }
    // Commands may come in groups (RFC 2920): lines already buffered are answered in
    // order, one reply each. Message bytes pass as they come (RFC 6152).
    static const char kExtensions[] = "250-PIPELINING\r\n250-8BITMIME\r\n";
    log_.Log("250-PIPELINING", kSeverityDebug);
    log_.Log("250-8BITMIME", kSeverityDebug);
    SendRaw(kExtensions, sizeof kExtensions - 1);
    // The size limit (RFC 1870), so that a client can refuse a message too large up front.
    char size[32];
    std::snprintf(size, sizeof size, "250-SIZE %u", static_cast<unsigned>(maxMessageSize_));
    log_.Log(size, kSeverityDebug);
    StrCat(size, "\r\n");
    SendRaw(size, StrLen(size));
    return Reply(250, "HELP");
}
