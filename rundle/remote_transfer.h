// Sending queued messages to one destination over SMTP: the recipients of one domain to
// that domain's mail hosts (tried in order until one takes the transaction), or every
// recipient to the relay host. One RemoteConversation carries message after message to its
// destination over the same connection (RSET where a transaction was left open, then MAIL),
// and sends MAIL, every RCPT and DATA in one write when the host offers PIPELINING
// (RFC 2920), reading the replies after. Each recipient ends Delivered, Failed (a 5xx
// answer: it will not be tried again) or Deferred (4xx, time-out, no connection: try
// later), with the reply that decided it. On a pipelining connection the end of a message
// (".") may be held back and sent in the same write as the next message's MAIL, RCPT and
// DATA (RFC 2920 3.1), so that a message costs one round trip and not two: its reply, the
// first of that group, settles the message before; a connection lost before it came leaves
// that message Deferred, as a lost connection always does (the host may have taken it: it
// is then sent again, never lost). A connection kept from an earlier message that
// turns out to be gone before the new transaction began is replaced by a new one; a
// recipient is never settled by a guess. Belongs to one thread.
#pragma once

#include <string>
#include <vector>

#include "server/tls/tls_context.h"

#include "rundle/remote_settings.h"

#include "smtpclient/smtp_client.h"
#include "smtpclient/smtp_transcript.h"

class SyslogClient;

struct RecipientOutcome {
    enum class Kind { Delivered, Failed, Deferred };
    std::string address;
    Kind kind = Kind::Deferred;
    std::string reply;  // the remote server's reply, or what went wrong
    std::string tls;    // the TLS version of the conversation that settled it; "" in clear
    // "HOST[ADDR]:PORT" of the host that settled it; "none" when no host could be reached.
    std::string relay = "none";
    // Deferred, and a host of the destination kept us waiting past the reply time-out on
    // the way (connect, reply or sending).
    bool timedOut = false;
    // Deferred, and a host of the destination broke the SMTP protocol on the way (a reply
    // that is not one, does not fit its command, or came before it): `reply` says how.
    bool violated = false;
};

struct TransferTarget {
    std::vector<std::string> addresses;  // numeric IPv4 or IPv6, best first
    unsigned short port = 25;
    std::string hostLabel;      // for the log: domain or relay host name
    bool authenticate = false;  // log in first (relay with RELAYUSER)
    std::string user;
    std::string password;  // never logged
    // STARTTLS whenever the host offers it, with this context (null: never). A context that
    // checks certificates wants `tlsName` on the host's certificate.
    const TlsContext* tls = nullptr;
    std::string tlsName;
    // Without TLS no transaction is begun (and no password sent): the host is left as if
    // it had not answered. Without it, a host whose handshake fails gets the message in
    // the clear on a new connection, as opportunistic TLS has it (RFC 7435).
    bool requireTls = false;
    // TLS from the first byte (RFC 8314), with `tls`; no STARTTLS and no clear retry.
    bool implicitTls = false;
    // Added to the reason when a host connected but sent no greeting in time, or failed
    // the handshake of implicit TLS: what to check (the relay host's settings).
    std::string silentHint;
    std::string handshakeHint;
};

class RemoteConversation {
  public:
    // `target` and `log` must outlive the conversation, and `connector` when given (the
    // connections then come from it, not TcpConnector). `me` is the EHLO name.
    RemoteConversation(const TransferTarget& target, const std::string& me, uint32_t replyTimeout,
                       SyslogClient& log, Connector* connector = nullptr);
    ~RemoteConversation();
    RemoteConversation(const RemoteConversation&) = delete;
    RemoteConversation& operator=(const RemoteConversation&) = delete;

    // Sends the message copy at `copyPath` (system form; its first line, the Return-Path,
    // is not sent) from `sender` ("" for the null sender) to `outcomes[i].address` for every
    // entry, filling in the rest of each. On the open connection when there is one, else on
    // a new one. `logId` ("" for none) goes in front of the lines logged meanwhile.
    // With `holdEnd`, on a pipelining connection, the end of the message is held back: the
    // accepted recipients stay Deferred and unsettled (Held() then returns `&outcomes`, which
    // must stay in place) until the next Deliver sends the end with its own commands, or
    // EndHeld or Close sends it alone. A Deliver settles the message held before it, whatever
    // becomes of its own.
    void Deliver(const std::string& logId, const std::string& sender, const std::string& copyPath,
                 std::vector<RecipientOutcome>& outcomes, bool holdEnd = false);
    // The outcomes of the message whose end is held back; null when none is.
    const std::vector<RecipientOutcome>* Held() const { return heldOutcomes_; }
    // Sends the end held back and settles its message; with `quit`, QUIT goes in the same
    // write and the connection is closed.
    void EndHeld(bool quit);
    // True while a connection is open for the next message.
    bool IsOpen() const { return client_.IsOpen(); }
    // Messages settled by a host on the connection now open.
    unsigned MessagesOnConnection() const { return messages_; }
    // Ends a message held back (EndHeld), sends QUIT and closes the connection. Safe to
    // repeat.
    void Close();

  private:
    enum class Step { Settled, TryElsewhere };

    bool OpenSession(const std::string& address, bool useTls, std::string& lastError,
                     bool& handshakeFailed);
    bool ProtectConversation(bool useTls, std::string& lastError, bool& handshakeFailed);
    // One transaction on the open connection. TryElsewhere, with `lastError` set and the
    // connection closed, when no recipient was settled and another connection may take it.
    Step Transaction(const std::string& sender, const std::string& copyPath,
                     std::vector<RecipientOutcome>& outcomes, std::string& lastError);
    Step Pipelined(const std::string& sender, const std::string& copyPath,
                   std::vector<RecipientOutcome*>& all, std::string& lastError);
    Step OneByOne(const std::string& sender, const std::string& copyPath,
                  std::vector<RecipientOutcome*>& all, std::string& lastError);
    // After 354: the message and its end, settling every accepted recipient; or, when the
    // end may be held back, the message only.
    void SendContent(const std::string& copyPath, std::vector<RecipientOutcome*>& accepted);
    // Settles the message held back by the reply `code` to its end (0: none came).
    void SettleHeld(int code);

    const TransferTarget& target_;
    std::string me_;
    SyslogTranscript transcript_;
    SmtpClient client_;
    std::string relay_;  // "HOST[ADDR]:PORT" of the open connection
    // A transaction was begun (MAIL accepted) and not ended by the reply to its end.
    bool needsReset_ = false;
    unsigned messages_ = 0;
    // The Deliver under way: its outcomes, and whether its end may be held back.
    std::vector<RecipientOutcome>* current_ = nullptr;
    bool holdEnd_ = false;
    // The message whose end is held back: its outcomes and the recipients the host took.
    std::vector<RecipientOutcome>* heldOutcomes_ = nullptr;
    std::vector<RecipientOutcome*> heldAccepted_;
};
