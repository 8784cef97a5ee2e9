#include "server/pop3/pop3_session.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "platform/clock.h"
#include "platform/file.h"

#include "common/log_events.h"
#include "common/string_routines.h"

#include "server/log/log_value.h"
#include "server/net/worker_slot.h"
#include "server/tls/server_tls.h"
#include "server/runtime/config.h"
#include "server/runtime/process_objects.h"
#include "server/runtime/version.h"
#include "server/accounts/home_path.h"
#include "server/accounts/login_throttle.h"
#include "server/accounts/password_file.h"
#include "server/accounts/pop_before_smtp.h"
#include "server/delivery/delivery_paths.h"
#include "server/pop3/mailbox_lock.h"
#include "server/pop3/message_transfer.h"

namespace {

// A login before STLS while TLSREQUIREDFORPLAIN holds.
constexpr char kUseStls[] = "Use STLS first: no login is taken without TLS.";
// A login whose user has no usable mailbox folder (the settings ME or HOMEDIR changed
// since USER, or the name makes no folder path).
constexpr char kMailboxUnavailable[] = "[SYS/PERM] mailbox unavailable.";
// A login whose mailbox folder cannot be listed (its modes, a disk error, no memory).
constexpr char kMailboxUnreadable[] = "[SYS/TEMP] cannot read the mailbox.";
// RETR or TOP of a message whose file name makes no path.
constexpr char kMessageUnavailable[] = "sorry, system error: message unavailable.";

// The longest reply text: with its prefix and CR LF a reply line stays within 512 bytes.
constexpr size_t kMaxReplyText = 505;
// Command lines: a 1000-byte buffer holding at most 998 characters.
constexpr int kLineBuffer = 1000;
constexpr int kLineLimit = 998;
// Seconds of silence after which a conversation is given up.
constexpr int kIdleSeconds = 30;

// The number in the greeting's time stamp: the milliseconds since start, made one more than
// the last one handed out when two greetings fall in the same millisecond. APOP's digest
// covers the stamp, so a stamp seen twice would let a digest listened to once log in again.
uint32_t UniqueStampNumber() {
    static std::atomic<uint32_t> last{0};
    uint32_t previous = last.load();
    uint32_t next;
    do {
        const uint32_t now = platform::TickCount();
        next = now != previous && now - previous < 0x80000000u ? now : previous + 1;
    } while (!last.compare_exchange_weak(previous, next));
    return next;
}

// An argument word of a maildrop command: at most 31 characters. False when the word is
// missing or longer.
bool ArgumentWord(const char* line, int index, char (&word)[32]) {
    std::memset(word, 0, sizeof word);
    return LineConnection::GetWord(line, word, sizeof word - 1, index) == 1;
}

// The command line from its sixth character on (after the command word and one blank),
// blanks included; empty for a shorter line.
const char* RestOfLine(const char* line) { return StrLen(line) >= 5 ? line + 5 : ""; }

}  // namespace

Pop3Session::Pop3Session(WorkerSlot* slot) : LineConnection(1024, slot) {
    log_.SetFacility(kFacilityMail);
    log_.SetTag(log_events::kTagPop3);
}

Pop3Session::~Pop3Session() = default;

int Pop3Session::Run() {
    state_ = kAuthorization;
    ForgetUser();
    messagesRetrieved_ = 0;
    loginMethod_ = "";
    NewConversationId('P', conversationId_);
    log_.SetId(conversationId_);
    {
        // The client as the listener recorded it at accept(), else the socket's peer.
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        bool known = false;
        if (Slot() != nullptr &&
            (Slot()->peer.ss_family == AF_INET || Slot()->peer.ss_family == AF_INET6)) {
            peer = Slot()->peer;
            known = true;
        } else {
            known = Handle() >= 0 &&
                    getpeername(Handle(), reinterpret_cast<sockaddr*>(&peer), &length) == 0;
        }
        client_.Describe(known ? &peer : nullptr, Handle());
        char connect[NI_MAXHOST + kAddressTextMax + 64];
        std::snprintf(connect, sizeof connect, "connect client=%s:%u port=%u",
                      client_.Text().c_str(), client_.port, client_.localPort);
        log_.Log(connect, kSeverityInfo);
    }
    bool conversing = true;
    if (ImplicitTls()) {
        // The handshake of the POP3S port comes before the greeting and counts against the
        // same idle limit as a command line.
        const TlsContext* tls = ServerTls();
        std::string error = "no certificate loaded";
        if (tls == nullptr || !AcceptTls(*tls, kIdleSeconds, error)) {
            LogTlsFailed(error);
            conversing = false;
        } else {
            LogTlsStarted();
        }
    }
    std::snprintf(timeStamp_, sizeof timeStamp_, "<%u.%u@%s>", platform::CurrentProcessId(),
                  UniqueStampNumber(), CurrentConfig().me.c_str());
    if (conversing) Reply(kPositive, timeStamp_);  // a dead connection shows at the first read

    BeginConversation(CurrentConfig().pop3SessionLimit.count());
    char line[kLineBuffer];
    while (conversing) {
        if (!ConversationMayGoOn()) {
            log_.Log("Conversation time limit reached.", kSeverityInfo);
            break;
        }
        std::memset(line, 0, sizeof line);
        const int length = ReadLine(line, kLineLimit, Slot(), kIdleSeconds);
        if (length == kLineTooLong) {
            if (Reply(kNegative, "line too long.") == 0) break;
            continue;
        }
        if (length < 0) break;
        if (Slot() != nullptr && Slot()->stop.load() != 0) {
            Reply(kNegative, "pop3 halt.");
            break;
        }
        LogReceived(line);
        if (Dispatch(line) == 0) break;
    }
    explicit_bzero(line, sizeof line);  // it may have held a password
    ConversationEnding();

    lock_.Release();
    state_ = kAuthorization;
    const std::string closed =
        "disconnect client=" + client_.Text() + " messages=" + std::to_string(messagesRetrieved_);
    log_.Log(closed.c_str(), kSeverityInfo);
    log_.Log("Connection closed.", kSeverityDebug);
    Close();
    ForgetUser();
    timeStamp_[0] = '\0';
    log_.SetId(nullptr);
    conversationId_[0] = '\0';
    client_.Clear();
    return 1;
}

void Pop3Session::LogReceived(const char* line) {
    if (!SyslogClient::Logs(kSeverityDebug)) return;
    // Secrets are hidden: the password of PASS, the digest of APOP (with the greeting's time
    // stamp it gives the password away to a dictionary search) and the arguments of AUTH. A
    // client that puts blanks before the command, or runs it on into its argument, is
    // answered "unimplemented", but its line still holds the secret: it is hidden as well.
    size_t start = 0;
    while (line[start] == ' ' || line[start] == '\t') ++start;
    int shownArguments = -1;
    if (StrNICmp(line + start, "PASS", 4) == 0 || StrNICmp(line + start, "AUTH", 4) == 0) {
        shownArguments = 0;
    } else if (StrNICmp(line + start, "APOP", 4) == 0) {
        shownArguments = 1;  // the user name may stay
    }
    if (shownArguments >= 0) {
        log_.Log(HideArguments(line, 4, shownArguments).c_str(), kSeverityDebug);
        return;
    }
    log_.Log(line, kSeverityDebug);
}

void Pop3Session::ForgetUser() { std::memset(user_, 0, sizeof user_); }

int Pop3Session::Dispatch(const char* line) {
    // Which state a command is allowed in.
    enum Allowed { kEitherState, kBeforeLogin, kAfterLogin };
    struct Command {
        const char* word;
        size_t length;
        Allowed allowed;
        int (Pop3Session::*handler)(const char*);
    };
    // First match wins, so the order is part of the protocol as this server speaks it
    // (a line that begins with STATUS is STAT).
    static const Command kCommands[] = {
        {"NOOP", 4, kEitherState, &Pop3Session::OnNoop},
        {"USER", 4, kBeforeLogin, &Pop3Session::OnUser},
        {"PASS", 4, kBeforeLogin, &Pop3Session::OnPass},
        {"STAT", 4, kAfterLogin, &Pop3Session::OnStat},
        {"LIST", 4, kAfterLogin, &Pop3Session::OnList},
        {"RETR", 4, kAfterLogin, &Pop3Session::OnRetr},
        {"DELE", 4, kAfterLogin, &Pop3Session::OnDele},
        {"RSET", 4, kAfterLogin, &Pop3Session::OnRset},
        {"QUIT", 4, kEitherState, &Pop3Session::OnQuit},
        {"APOP", 4, kBeforeLogin, &Pop3Session::OnApop},
        {"TOP", 3, kAfterLogin, &Pop3Session::OnTop},
        {"UIDL", 4, kAfterLogin, &Pop3Session::OnUidl},
        {"CAPA", 4, kEitherState, &Pop3Session::OnCapa},
        {"STLS", 4, kBeforeLogin, &Pop3Session::OnStls},
    };
    if (line == nullptr) line = "";
    for (const Command& command : kCommands) {
        if (StrNICmp(line, command.word, command.length) != 0) continue;
        if (command.allowed == kAfterLogin && state_ != kTransaction) {
            return Reply(kNegative, "Authorization first.");
        }
        if (command.allowed == kBeforeLogin && state_ == kTransaction) {
            return Reply(kNegative, nullptr);
        }
        return (this->*command.handler)(line);
    }
    return Reply(kNegative, "unimplemented");
}

int Pop3Session::Reply(int kind, const char* text) {
    char reply[512];
    const char* prefix = kind == kPositive ? "+OK " : kind == kNegative ? "-ERR " : "";
    size_t length = std::strlen(prefix);
    std::memcpy(reply, prefix, length);
    if (text != nullptr) {
        size_t textLength = std::strlen(text);
        if (textLength > kMaxReplyText) textLength = kMaxReplyText;
        std::memcpy(reply + length, text, textLength);
        length += textLength;
    }
    reply[length] = '\0';
    log_.Log(reply, kSeverityDebug);
    reply[length++] = '\r';
    reply[length++] = '\n';
    // A line that went out in part counts as sent; one of which nothing went out (the
    // peer is gone) does not.
    return Stream().Send(reply, static_cast<int>(length)) <= 0 ? 0 : 1;
}

int Pop3Session::OnNoop(const char*) { return Reply(kPositive, nullptr); }

int Pop3Session::OnQuit(const char*) {
    if (state_ == kTransaction && m_list.Commit().Failed()) {
        // A "+OK" would tell the client its messages are gone; they come back at the next
        // login (RFC 1939 answers a failed update with -ERR).
        char text[128];
        std::snprintf(text, sizeof text, "%s: some deleted messages not removed.", user_);
        log_.Log(text, kSeverityError);
        lock_.Release();
        ConversationEnding();
        Reply(kNegative, "some deleted messages not removed.");
        return 0;
    }
    // The client may reconnect the moment it has the answer: the worker must already count
    // as about to be free, and the mailbox must already be free for its next login.
    lock_.Release();
    ConversationEnding();
    Reply(kPositive, "bye.");
    return 0;
}

// ---- Login --------------------------------------------------------------------------

int Pop3Session::OnCapa(const char*) {
    if (Reply(kPositive, "Capability list follows") == 0) return 0;
    const std::string implementation = std::string("IMPLEMENTATION ") + kServerVersion;
    const char* lines[] = {
        "TOP",
        "UIDL",
        UserPassAllowed() ? "USER" : nullptr,
        state_ == kAuthorization && !Upgraded() && ServerTls() != nullptr ? "STLS" : nullptr,
        implementation.c_str(),
        ".",
    };
    for (const char* capability : lines) {
        if (capability != nullptr && Reply(kLine, capability) == 0) return 0;
    }
    return 1;
}

int Pop3Session::OnStls(const char*) {
    const TlsContext* tls = ServerTls();
    if (tls == nullptr) return Reply(kNegative, "unimplemented");  // as without TLS support
    if (Upgraded()) return Reply(kNegative, "TLS already active.");
    if (Reply(kPositive, "Begin TLS negotiation") == 0) return 0;
    // AcceptTls drops whatever the client sent after STLS in the clear: such lines must
    // never be taken as commands of the protected session.
    std::string error;
    if (!AcceptTls(*tls, kIdleSeconds, error)) {
        LogTlsFailed(error);
        return 0;
    }
    LogTlsStarted();
    ForgetUser();
    return 1;
}

void Pop3Session::LogTlsStarted() {
    std::string text = "TLS started (";
    text += Stream().Protocol() != nullptr ? Stream().Protocol() : "?";
    text += ").";
    log_.Log(text.c_str(), kSeverityInfo);
    const std::string event = std::string("tls version=") + LogValue(Stream().Protocol()) +
                              " cipher=" + LogValue(TlsCipher());
    log_.Log(event.c_str(), kSeverityInfo);
}

void Pop3Session::LogTlsFailed(const std::string& error) {
    const std::string text = "TLS handshake failed: " + error + ". client=" + client_.Text();
    log_.Log(text.c_str(), kSeverityInfo);
}

void Pop3Session::LogLogin(bool ok) {
    using namespace log_events;
    const std::string text =
        kEventLogin + Field(kKeyUser, LogValue(user_)) + Field(kKeyMethod, loginMethod_) +
        Field(kKeyStatus, ok ? kStatusOk : kStatusFailed) + Field(kKeyClient, client_.Text());
    log_.Log(text.c_str(), kSeverityInfo);
}

bool Pop3Session::UserPassAllowed() {
    if (CurrentConfig().useApopOnly) return false;
    return Upgraded() || !TlsRequiredForPlain(CurrentConfig().tlsRequiredForPlain);
}

int Pop3Session::OnUser(const char* line) {
    if (CurrentConfig().useApopOnly) return Reply(kNegative, "Use APOP.");
    if (!UserPassAllowed()) return Reply(kNegative, kUseStls);
    const char* name = RestOfLine(line);
    if (GetHomePath(name, nullptr) != kHomeLocalUser) return Reply(kNegative, "User unknown.");
    ForgetUser();
    StrCopyN(user_, name, sizeof user_ - 1);
    return Reply(kPositive, user_);
}

int Pop3Session::OnPass(const char* line) {
    if (CurrentConfig().useApopOnly) return Reply(kNegative, "Use APOP.");
    if (!UserPassAllowed()) return Reply(kNegative, kUseStls);
    loginMethod_ = "USER";
    if (LoginShutOut()) return 0;
    PasswordFile passwords;
    if (user_[0] != '\0' && passwords.CheckPassword(user_, RestOfLine(line))) {
        return CompleteLogin();
    }
    log_.Log(user_, kSeverityWarning);
    log_.Log("Authentication error.", kSeverityWarning);
    return AnswerLoginFailure();
}

bool Pop3Session::LoginShutOut() {
    char address[kAddressTextMax] = {};
    PeerAddressText(address, sizeof address);
    LoginVerdict verdict = LoginAllowed("POP3", address, user_);
    if (!verdict.refused) return false;
    log_.Log(verdict.logLine.c_str(), kSeverityWarning);
    LogLogin(false);
    PauseUnlessStopped(verdict.delayMs);
    ConversationEnding();
    Reply(kNegative, "Authentication error.");
    return true;
}

int Pop3Session::AnswerLoginFailure() {
    char address[kAddressTextMax] = {};
    PeerAddressText(address, sizeof address);
    LoginVerdict verdict = LoginFailed("POP3", address, user_);
    log_.Log(verdict.logLine.c_str(), kSeverityWarning);
    LogLogin(false);
    PauseUnlessStopped(verdict.delayMs);
    ConversationEnding();
    Reply(kNegative, "Authentication error.");
    return 0;
}

int Pop3Session::OnApop(const char* line) {
    ForgetUser();
    char digest[34] = {};
    bool haveUser = GetWord(line, user_, sizeof user_ - 1, 0) == 1 && user_[0] != '\0';
    bool haveDigest = GetWord(line, digest, 32, 1) == 1;
    if (!haveUser || !haveDigest) {
        log_.Log("bad username or param.", kSeverityWarning);
        log_.Log(user_, kSeverityWarning);
        return Reply(kNegative, "bad username or param.");
    }
    // Without the greeting's time stamp (spent by an earlier APOP) the digest would be the
    // MD5 of the bare password, a value that never changes: refuse it.
    if (!Upgraded() && TlsRequiredForPlain(CurrentConfig().tlsRequiredForPlain))
        return Reply(kNegative, kUseStls);
    loginMethod_ = "APOP";
    if (LoginShutOut()) return 0;
    PasswordFile passwords;
    if (timeStamp_[0] == '\0' || !passwords.CheckApop(user_, digest, timeStamp_)) {
        log_.Log("Authentication error.", kSeverityWarning);
        log_.Log(user_, kSeverityWarning);
        return AnswerLoginFailure();
    }
    timeStamp_[0] = '\0';
    return CompleteLogin();
}

Result<std::string> Pop3Session::MailboxFolder() const {
    if (GetHomePath(user_, nullptr) != kHomeLocalUser) {
        return Outcome::Permanent("not a user of this server");
    }
    std::string home;
    if (!MailboxPath(CurrentConfig().homeDir.c_str(), user_, home)) {
        return Outcome::Permanent("no mailbox folder path");
    }
    return home;
}

int Pop3Session::CompleteLogin() {
    char loginFrom[kAddressTextMax] = {};
    PeerAddressText(loginFrom, sizeof loginFrom);
    LoginSucceeded(loginFrom, user_);
    // The maildrop is the folder delivery puts this user's mail in.
    const Result<std::string> mailbox = MailboxFolder();
    if (!mailbox.Ok()) {
        log_.Log("GetHomePath failed.", kSeverityError);
        Reply(kNegative, kMailboxUnavailable);
        return 0;
    }
    const std::string& home = mailbox.Value();
    // The lock comes before the listing, so that a session that is still deleting its
    // marked messages is never listed half-way.
    switch (lock_.Acquire(CurrentConfig().tmpDir.c_str(), user_, home.c_str())) {
        case MailboxLock::Result::Acquired:
            break;
        case MailboxLock::Result::Locked:
            return Reply(kNegative, "User locked.");
        case MailboxLock::Result::Failed:
            log_.Log(
                ("cannot lock the mailbox of " + std::string(user_) + ": " + lock_.Problem() + ".")
                    .c_str(),
                kSeverityError);
            return Reply(kNegative, "[SYS/TEMP] cannot lock the mailbox.");
    }
    if (!lock_.HasLockFile()) {
        // Storage or inodes ran out: the user can still fetch and delete mail to free some.
        log_.Log(("no lock file for " + std::string(user_) + " (" + lock_.Problem() +
                  "); the mailbox folder is locked.")
                     .c_str(),
                 kSeverityWarning);
    }
    if (m_list.CreateList(home.c_str()).Failed()) {
        lock_.Release();
        log_.Log("CreateList failed.", kSeverityError);
        Reply(kNegative, kMailboxUnreadable);
        return 0;
    }
    state_ = kTransaction;

    char address[kAddressTextMax] = {};
    // The client as the listener recorded it at accept() (as the SMTP session takes it),
    // else the socket's peer.
    bool known = false;
    if (Slot() != nullptr &&
        (Slot()->peer.ss_family == AF_INET || Slot()->peer.ss_family == AF_INET6)) {
        Slot()->PeerAddressText(address, sizeof address);
        known = address[0] != '\0';
    }
    if (!known) known = PeerAddressText(address, sizeof address);
    char text[160];
    if (!known) {
        std::snprintf(text, sizeof text, "%s login failed. ipaddress unknown", user_);
        log_.Log(text, kSeverityInfo);
        LogLogin(false);
        state_ = kAuthorization;
        lock_.Release();
        return Reply(kNegative, "ip address unknown.");
    }
    std::snprintf(text, sizeof text, "%s logged in(%s).", user_, address);
    log_.Log(text, kSeverityInfo);
    LogLogin(true);
    PopBeforeSmtp records;
    (void)records.Record(CurrentConfig().popAuthDir.c_str(),
                         address);  // relaying is a bonus, not the login
    return Reply(kPositive, text);
}

// ---- Maildrop ----------------------------------------------------------------------

int Pop3Session::OnStat(const char*) {
    uint32_t count = 0;
    uint32_t total = 0;
    m_list.GetStat(count, total);
    char text[32];
    std::snprintf(text, sizeof text, "%u %u", count, total);
    return Reply(kPositive, text);
}

int Pop3Session::OnList(const char* line) {
    char number[32];
    char text[64];
    if (ArgumentWord(line, 0, number)) {
        if (ParseDecimal(number) == 0) return Reply(kNegative, "bad message number.");
        const char* entry = m_list.FindMessage(number);
        if (entry == nullptr) return Reply(kNegative, "no such message.");
        std::snprintf(text, sizeof text, "%s %u", number, Maildrop::SizeOf(entry));
        return Reply(kPositive, text);
    }
    if (Reply(kPositive, nullptr) == 0) return 0;
    for (const char* entry = m_list.First(); entry != nullptr; entry = m_list.Next(entry)) {
        if (Maildrop::IsMarked(entry)) continue;
        std::snprintf(text, sizeof text, "%s %u", entry, Maildrop::SizeOf(entry));
        Reply(kLine, text);
    }
    return Reply(kLine, ".");
}

int Pop3Session::OnUidl(const char* line) {
    char number[32];
    char text[320];
    if (ArgumentWord(line, 0, number)) {
        uint32_t n = ParseDecimal(number);
        if (n == 0) return Reply(kNegative, "bad message number.");
        const char* entry = m_list.FindMessage(number);
        if (entry == nullptr) return Reply(kNegative, "no such message.");
        const char* id = Maildrop::UniqueIdOf(entry);
        if (id == nullptr) {
            log_.Log("System error, no uid.", kSeverityError);
            Reply(kNegative, "System error, no uid.");
            return 0;
        }
        std::snprintf(text, sizeof text, "%u %s", n, id);
        return Reply(kPositive, text);
    }
    if (Reply(kPositive, nullptr) == 0) return 0;
    for (const char* entry = m_list.First(); entry != nullptr; entry = m_list.Next(entry)) {
        if (Maildrop::IsMarked(entry)) continue;
        const char* id = Maildrop::UniqueIdOf(entry);
        if (id == nullptr) {
            log_.Log("System error, no uid.", kSeverityError);
            Reply(kNegative, "System error, no uid.");
            return 0;
        }
        std::snprintf(text, sizeof text, "%u %s", ParseDecimal(entry), id);
        Reply(kLine, text);
    }
    return Reply(kLine, ".");
}

int Pop3Session::OnRetr(const char* line) {
    char number[32];
    if (!ArgumentWord(line, 0, number)) return Reply(kNegative, "need message number.");
    return SendMessage(number, -1);
}

int Pop3Session::OnTop(const char* line) {
    char number[32];
    if (!ArgumentWord(line, 0, number)) return Reply(kNegative, "need message number.");
    char count[32];
    int64_t lines = ArgumentWord(line, 1, count) ? ParseDecimal(count) : 0;
    return SendMessage(number, lines);
}

int Pop3Session::SendMessage(const char* number, int64_t bodyLines) {
    if (ParseDecimal(number) == 0) return Reply(kNegative, "bad message number.");
    const char* entry = m_list.FindMessage(number);
    if (entry == nullptr) return Reply(kNegative, "no such message.");
    const char* id = Maildrop::UniqueIdOf(entry);

    if (id == nullptr) return 0;
    std::string path;
    if (!MailboxCopyPath(CurrentConfig().homeDir.c_str(), user_, id, path)) {
        Reply(kNegative, kMessageUnavailable);
        return 0;
    }

    platform::File file;
    if (!file.Open(path.c_str(), platform::File::Mode::ReadExisting)) {
        return Reply(kNegative, "sorry, system error open file.");
    }
    Reply(kPositive, nullptr);  // a failed send shows in the first chunk
    TransferOutcome outcome = SendStoredMessage(
        file,
        [this](const char* data, size_t size) {
            return Stream().Send(data, static_cast<int>(size)) == static_cast<int>(size);
        },
        bodyLines);
    file.Close();
    // A message cut short must not end with the terminating line: the client would take
    // the part for the whole.
    if (outcome.result != TransferResult::Complete) return 0;
    // A stored message ends with CR LF, which also ends the answer's last line: only the
    // "." follows, so the client gets the message back without an added empty line. Any
    // other ending (none, a bare LF) gets a CR LF, or the client would never find the end.
    if (!outcome.endsWithCrLf && Stream().Send("\r\n", 2) != 2) return 0;
    if (bodyLines < 0) ++messagesRetrieved_;
    return Reply(kLine, ".");
}

int Pop3Session::OnDele(const char* line) {
    char number[32];
    if (!ArgumentWord(line, 0, number)) return Reply(kNegative, "argument must.");
    if (ParseDecimal(number) == 0) return Reply(kNegative, "bad message number.");
    // A message that is not there, or marked already, is refused as LIST refuses it; the
    // marks made so far stay.
    if (!m_list.Dele(number)) return Reply(kNegative, "no such message.");
    return Reply(kPositive, "message deleted.");
}

int Pop3Session::OnRset(const char*) {
    (void)m_list.Rebuild();  // a failed listing leaves an empty maildrop
    return Reply(kPositive, "reset.");
}
