// Pop3Session: one POP3 conversation (RFC 1939) at a time on the connection its worker
// hands it. It greets with an APOP time stamp, reads command lines (30 idle seconds at
// most), dispatches them by their first letters, and keeps the AUTHORIZATION and
// TRANSACTION states. A login takes the mailbox lock (held open until the conversation
// ends) and lists the user's maildrop;
// QUIT in the TRANSACTION state deletes the marked messages (a file that cannot be deleted
// turns its "+OK bye." into a negative reply), and every other ending deletes nothing. The lock is
// given back however the conversation ends. Made once per worker and reused for every connection;
// only on that worker's thread.
#pragma once

#include <cstdint>
#include <string>

#include "common/outcome.h"

#include "server/log/syslog_client.h"
#include "server/net/client_name.h"
#include "server/net/conversation_id.h"
#include "server/net/line_connection.h"
#include "server/pop3/mailbox_lock.h"
#include "server/pop3/maildrop.h"

struct WorkerSlot;

class Pop3Session : public LineConnection {
  public:
    // `slot` is the owning worker's record (stop flag); it must outlive the session.
    explicit Pop3Session(WorkerSlot* slot);
    ~Pop3Session() override;

    // Conducts the conversation on the handle the worker has stored, until QUIT, a
    // handler that ends it, 30 seconds of silence, a lost connection or a stop request;
    // then removes the lock, closes the connection and returns 1. A command line over 998
    // characters is answered "-ERR line too long." and the conversation goes on.
    int Run() override;

    // Hands one received line (without CR LF) to its handler. Returns 0 when the
    // conversation must end, any other value to go on.
    int Dispatch(const char* line);

    // Reply kinds.
    static constexpr int kNegative = 0;  // "-ERR " text
    static constexpr int kPositive = 1;  // "+OK " text
    static constexpr int kLine = 2;      // text alone: a line of a multi-line answer

    // Sends one reply line: the kind's prefix, the text (null counts as empty) cut to 505
    // characters, CR LF, and logs it. Returns 0 when none of it could be sent, else 1.
    int Reply(int kind, const char* text);

    // The protocol states: before login and after it.
    enum SessionState : int { kAuthorization = 0, kTransaction = 1 };
    SessionState State() const { return state_; }

  private:
    // Command handlers, called by Dispatch alone, which has applied the state rules: each
    // gets the whole command line and returns 0 to end the conversation.
    int OnNoop(const char* line);
    int OnQuit(const char* line);
    int OnUser(const char* line);
    int OnPass(const char* line);
    int OnApop(const char* line);
    int OnStat(const char* line);
    int OnList(const char* line);
    int OnUidl(const char* line);
    int OnRetr(const char* line);
    int OnTop(const char* line);
    int OnDele(const char* line);
    int OnRset(const char* line);
    // CAPA (RFC 2449): the capabilities as they stand in the current state.
    int OnCapa(const char* line);
    // STLS (RFC 2595): +OK, then the TLS handshake; the session stays in AUTHORIZATION and
    // forgets a USER given before. Unknown without a certificate; refused once protected.
    int OnStls(const char* line);
    // True when USER and PASS are accepted here: not APOP-only, and TLSREQUIREDFORPLAIN
    // is not Yes or the connection is protected.
    bool UserPassAllowed();

    // Ends a login whose credentials were accepted: home folder, mailbox lock, maildrop,
    // peer address, POP-before-SMTP record. Returns 0 when the session must end, else
    // the result of its last reply.
    int CompleteLogin();
    // The mailbox folder of the user logging in (the folder delivery puts the user's mail
    // in); a permanent failure when the name is no user of this server or makes no path.
    Result<std::string> MailboxFolder() const;
    // Asks the login throttle before a password check. True when this client's address
    // is shut out: the refusal is logged, the answer held and "-ERR Authentication error."
    // sent; the conversation then ends.
    bool LoginShutOut();
    // After wrong credentials: counts them against the client's address, logs the failure,
    // holds the answer and sends "-ERR Authentication error.". Returns 0: the conversation
    // ends.
    int AnswerLoginFailure();

    // Sends the stored message `number` names: the whole of it (bodyLines < 0) or its
    // header and that many body lines. The shared half of RETR and TOP.
    int SendMessage(const char* number, int64_t bodyLines);
    // Logs "TLS started (<protocol>)." and "tls version=<protocol> cipher=<name>" at severity 6.
    void LogTlsStarted();
    // Logs "TLS handshake failed: <error>. client=NAME[ADDR]" at severity 6.
    void LogTlsFailed(const std::string& error);
    // Logs "login user=NAME method=USER|APOP status=ok|failed client=NAME[ADDR]" at severity 6.
    void LogLogin(bool ok);
    // Logs a received line; the argument of PASS never reaches the log.
    void LogReceived(const char* line);
    // Empties the user name without leaving it in memory.
    void ForgetUser();

    char timeStamp_[288] = {};
    // The conversation's id (every line about it starts with it) and its client.
    char conversationId_[kConversationIdSize] = {};
    ClientName client_;
    // Messages sent whole by RETR in this conversation, and the login's method.
    uint32_t messagesRetrieved_ = 0;
    const char* loginMethod_ = "";
    SyslogClient log_;
    SessionState state_ = kAuthorization;
    char user_[65] = {};
    Maildrop m_list;
    // Held from the login to the end of the conversation.
    MailboxLock lock_;
};
