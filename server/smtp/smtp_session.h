// SmtpSession: one SMTP conversation with one client (RFC 821 with the ESMTP greeting, EHLO
// and AUTH of RFC 4954). One object per SMTP worker, made when the listener starts and reused
// for every connection that worker is handed; Run serves one connection from the greeting
// to the close and leaves nothing of one client's transaction for the next.
//
// The session owns its line buffer (through LineConnection), the envelope (sender and the
// local and remote recipient tables, in the form DeliverMessage takes), the client's HELO
// domain, the CRAM-MD5 challenge and its own log client (facility 2, tag "RSMTP"). Every
// received command line and every reply is logged at severity 7, except the lines that
// carry a password; the lines of a message are not logged, only their count and size at
// its end ("DATA: <lines> lines, <bytes> bytes."). Every line about the conversation
// starts with its id ("S00A3F21C: "), every line about an accepted message with the
// message's id (its spool name without ".txt"); the events a reader follows a message by
// (connect, tls, login, reject, accepted, disconnect) are key=value lines at severity 6.
// Only on the worker thread.
#pragma once

// standard
#include <cstdint>
#include <memory>
#include <string>

// common
#include "common/grow_buffer.h"
#include "common/key_value_file.h"
#include "common/outcome.h"
#include "common/string_routines.h"

// server
#include "server/log/syslog_client.h"
#include "server/net/client_name.h"
#include "server/net/conversation_id.h"
#include "server/net/line_connection.h"
#include "server/support/spool_file.h"

// server
#include "server/mailauth/dkim_signer.h"
#include "server/mailauth/signing_keys.h"

// this subsystem
#include "server/smtp/forged_verdicts.h"
#include "server/smtp/inbound_checks.h"
#include "server/smtp/message_id_watch.h"
#include "server/smtp/smtp_turn.h"
#include "server/smtp/submission_rules.h"

struct WorkerSlot;
struct sockaddr_storage;

// How the next received line is handled.
enum class SmtpMode {
    Command,          // between commands: the dispatcher
    Data,             // inside DATA, storing message lines
    DiscardRejected,  // inside DATA after the size limit or the loop rule struck; ends in 552
    DiscardFailed,    // inside DATA after a write to the message file failed; ends in 451
                      // (452 when storage ran out)
    AuthLogin,        // AUTH LOGIN waits for the user name or the password
    AuthPlain,        // AUTH PLAIN without an initial response waits for the response
    AuthCramMd5,      // AUTH CRAM-MD5 waits for the client's response
};

class SmtpSession : public LineConnection {
  public:
    // The longest command line handed to the handlers (the line area holds 1000 bytes).
    static constexpr int kCommandLineMax = 998;
    // The longest user name an AUTH exchange keeps.
    static constexpr int kLoginUserMax = 64;
    // Commands that move no mail (NOOP, RSET, VRFY, EXPN, HELP, unknown ones, a repeated
    // HELO or EHLO, command lines too long to take) one conversation may send, counted afresh from
    // each accepted DATA; the next is answered "421 <ME> Too many commands without mail, closing
    // connection." and the connection is closed.
    static constexpr uint32_t kJunkCommandLimit = 100;

    // Binds the session to its worker's slot (not owned; may be null in tests, then there
    // is no halt flag). Reads MAXMAILSIZE (raised to 65536 at least), and again at the
    // start of every connection. Cannot fail.
    explicit SmtpSession(WorkerSlot* slot);
    ~SmtpSession() override;

    // Serves the connection on the current handle: greets with "220 <ME> ESMTP", reads and
    // dispatches lines until QUIT, a time-out of SMTPDTIMEOUT seconds, a closed connection,
    // a failed reply or the worker's halt flag, then closes the connection, deletes a
    // message still being received and clears the transaction. Returns 1.
    int Run() override;

    // Handles one received line (at most kCommandLineMax characters, terminated, changed in
    // place by the AUTH handlers) according to the mode; inside DATA it is one whole
    // message line. The turn says which reply went out and whether the conversation goes on.
    SmtpTurn Dispatch(char* line);

    // Sends "<code> <text>" and logs it; a null text takes the code's default text. The
    // text is cut to 80 characters, except for 334 challenges. Sent(code), or End() when
    // the line could not be sent (or formed, for lack of memory).
    SmtpTurn Reply(int code, const char* text = nullptr);

    // RSET: clears the transaction, keeps the client's HELO/EHLO name (RFC 5321 4.1.1.5)
    // and replies 250.
    SmtpTurn Reset();
    // Clears the transaction (recipients, sender), returns to Command mode and drops the
    // CRAM-MD5 challenge; the authenticated flag stays. Nothing is sent.
    void ClearTransaction();
    // ClearTransaction, and the client's HELO/EHLO name is forgotten too (a new greeting,
    // STARTTLS, the end of the connection).
    void ForgetClient();

    // The envelope, as DeliverMessage takes it: the recorded reverse-path (a bare address,
    // "<>" for the null reverse-path, empty text when no MAIL is in force) and the accepted
    // recipients, each address a key with an empty value, in order of acceptance.
    const char* Sender() const { return sender_.Data() ? sender_.Data() : ""; }
    KeyValueFile& LocalRecipients() { return localRecipients_; }
    KeyValueFile& RemoteRecipients() { return remoteRecipients_; }
    SyslogClient& Log() { return log_; }
    // The id of the conversation in progress ("S" and 8 hex digits); "" between them.
    const char* ConversationId() const { return conversationId_; }

    // The message being received: open from an accepted DATA to the end of the message.
    const SpoolFile& MessageFile() const { return messageFile_; }

    SmtpMode Mode() const { return mode_; }
    bool Authenticated() const { return authenticated_ != 0; }
    // The name the client logged in with (as the password file matched it, or as typed);
    // empty before a passed AUTH.
    const char* AuthenticatedUser() const { return authUser_; }
    // True on a port where users hand in their own mail: the submission port (STARTTLS)
    // and the implicit-TLS port. There AUTH needs TLS, MAIL needs a login, the sender must
    // be the user's own address, and a message without Date or Message-ID gets them.
    bool SubmissionRules() const { return Submission() || ImplicitTls(); }
    // True for mail a user hands in: on a submission port, or after AUTH on any port. Its
    // From field must name only the user's addresses (HEADERFROMPOLICY), and a message
    // without Date, Message-ID or a recipient field gets them.
    bool UserSubmission() const { return SubmissionRules() || authenticated_ != 0; }
    uint32_t MaxMessageSize() const { return maxMessageSize_; }

  private:
    // A heap text made by StrDup or Base64Encode, released with StrFree.
    struct TextFree {
        void operator()(char* text) const { StrFree(text); }
    };
    using OwnedText = std::unique_ptr<char, TextFree>;

    void LogReceivedLine(const char* line);
    // Logs "TLS started (<protocol>)." and "tls version=<protocol> cipher=<name>" at severity 6.
    void LogTlsStarted();
    // Logs "TLS handshake failed: <error>. client=NAME[ADDR]" at severity 6.
    void LogTlsFailed(const std::string& error);
    // Logs "login user=NAME method=<authMethod_> status=ok|failed client=NAME[ADDR]".
    void LogLogin(const char* user, bool ok);
    // Logs "reject stage=<stage> from=<s> [to=<r>] client=NAME[ADDR] status=rejected (<reply>)"
    // for the reply just sent (lastReply_). `to` null: no to= key.
    void LogReject(const char* stage, const std::string& from, const std::string* to);
    // The address of a MAIL or RCPT line (`argument`: the text after the command word) as the
    // reject line names it: the parsed address, or the text between its brackets.
    std::string EnvelopeAddress(const char* argument) const;
    // The idle limit of one read: SMTPDTIMEOUT seconds, read anew each time.
    int IdleRounds() const;
    // True when the worker's stop flag is set.
    bool StopRequested() const;
    // Answers a command line longer than kCommandLineMax: "500 Line too long.", ending an
    // AUTH exchange in progress. Returns what Reply returned.
    SmtpTurn RefuseLongLine();
    void ReadMaxMessageSize();
    // The client's address text (IPv4 or IPv6) into `out` (kAddressTextMax bytes hold every
    // address); false, with "unknown" written, when the connection has no such peer.
    bool PeerAddress(char* out, int size) const;
    // Sends a text as it stands; false when it did not all go out.
    bool SendRaw(const char* data, size_t length);

    SmtpTurn CommandHelo(const char* line);
    SmtpTurn CommandEhlo(const char* line);
    // STARTTLS: 220, the handshake, then a session as new (no HELO, envelope or login).
    // Without a certificate it is an unknown command; after TLS it gets 503.
    SmtpTurn CommandStartTls(const char* line);
    // Sends "502 unimplemented" as it stands (not logged); returns Sent(502).
    SmtpTurn Unimplemented();
    // Past kJunkCommandLimit: logs a warning with the client's address, sends the 421 and
    // ends the conversation.
    SmtpTurn CloseForJunk();
    // Seconds a conversation may go from its start, or from its last accepted message, to
    // the next (SMTPNOMAILLIMIT; 0: no limit). Past it, between commands, it is answered
    // "421 4.4.2 <ME> No mail within <N> seconds, closing." and closed: a client that
    // drip-feeds idle commands fast enough to pass the byte rate of SMTPSESSIONLIMIT still
    // loses its worker within minutes. Read per conversation.
    static uint32_t NoMailLimit();
    // Past the no-mail limit: logs "No mail from ADDRESS within N seconds, connection
    // closed." at warning, sends the 421 and ends the conversation.
    SmtpTurn CloseForNoMail();
    // True when AUTH may be offered and used here: the connection is protected, or it is
    // no submission port and TLSREQUIREDFORPLAIN does not hold (TlsRequiredForPlain).
    bool LoginPermitted() const;
    // The shared first steps of HELO and EHLO: the domain word, the reset and its record.
    // True when the domain is recorded; false when a refusal was sent instead, and then
    // `result` holds what Reply returned for it.
    bool TakeClientDomain(const char* line, SmtpTurn& result);
    SmtpTurn CommandMail(const char* line);
    SmtpTurn CommandRcpt(const char* line);
    // True when `address` lies in an accepted domain (RCPTHOSTS) or in ME or below it:
    // such recipients are taken from any client.
    bool InAcceptedDomain(const char* address) const;
    // The relay gate of RCPT for any other domain: true when this client passed SMTP AUTH,
    // connects from an address RELAYCLIENTS lists, or (POPBEFORESMTP not Off) logged in
    // over POP3 from its address within POPAUTHTIMEOUT seconds.
    bool ClientMayRelay() const;
    SmtpTurn CommandAuth(char* line);
    SmtpTurn AuthLoginLine(char* line);
    // Asks the login throttle before the password of `user` is checked. True when this
    // client's address is shut out: the refusal is logged, the answer held and 535 sent,
    // and `result` holds what Reply returned.
    bool LoginShutOut(const char* user, SmtpTurn& result);
    // After a wrong password for `user`: counts it against the client's address, logs it,
    // holds the answer as the throttle says and sends 535. Returns what Reply returns.
    SmtpTurn AnswerLoginFailure(const char* user);
    SmtpTurn AuthPlainLine(char* line);
    // Checks the base64 AUTH PLAIN response in `response` (an area of `size` bytes, decoded
    // in place and then wiped) and answers 235 or 535; returns what Reply returns.
    SmtpTurn CheckPlainResponse(char* response, size_t size);
    SmtpTurn AuthCramMd5Line(char* line);
    // Ends an AUTH whose credentials were accepted: logs "<loggedUser> logged in." (null:
    // nothing is logged, as for PLAIN), keeps `user` as the authenticated user, forgets the
    // login user name, sets the authenticated flag and replies 235. Returns what Reply
    // returns.
    SmtpTurn AcceptLogin(const char* loggedUser, const char* user);
    // DATA: opens the message file in TMPDIR, writes the trace fields and answers 354;
    // or 452 (storage low), 503 (no recipients), 451 (the file cannot be made).
    SmtpTurn CommandData(const char* line);
    // Writes the three trace lines into the open message file. False only when there is
    // no sender or the text cannot be formed; a failed write is logged and left for the
    // first message line to find (the file is closed by then).
    bool AddTraceFields();
    // True from an accepted DATA to the final ".": the lines received are message lines.
    bool InsideMessage() const;
    // One piece of a message line (`length` bytes, terminated; NUL bytes inside are message
    // bytes like any other and are stored as they came), as ReadMessagePiece hands it out;
    // `endsLine` when the line ends with it. Counts it for the end-of-data log line; a final "."
    // line ends the message (EndOfData), any other piece is stored (Data mode) or dropped (the
    // Discard modes). Quiet while the message goes on, else what the final reply's Reply
    // returned.
    SmtpTurn MessagePiece(const char* piece, size_t length, bool endsLine);
    // Stores one piece in the message file: dot-unstuffed and counted against the loop
    // rule when it begins its line, followed by CR LF when it ends it, counted against the
    // size limit. A failed write or a struck rule switches to a Discard mode.
    void recvDATA(const char* piece, size_t length, bool startsLine, bool endsLine);
    // Writes `length` bytes of the message (and CR LF after them with `endsLine`) and counts
    // them against the size limit; a failed write or a struck limit switches to a Discard
    // mode.
    void StoreMessageBytes(const char* data, size_t length, bool endsLine);
    // recvDATA's part for mail a user hands in while the header section lasts: holds back
    // the start of each line until it tells whether the section goes on, and puts the
    // missing Date, Message-ID and To fields in before the first line after it.
    void SubmissionHeaderPiece(const char* piece, size_t length, bool endsLine);
    // The missing Date, Message-ID and To fields, once, into the message file (a submitted
    // message whose header section ends with it).
    void StoreMissingFields();
    // At DATA: a message from a client that may relay gets a signer when DKIMKEYS has keys;
    // it sees every message byte written after the trace lines.
    void StartSigning();
    // At the final ".", for mail a user hands in after AUTH: success when its From fields
    // name only the user's own addresses (or there is none). Otherwise, by HEADERFROMPOLICY,
    // a permanent failure with code 553 and the reply text as its reason (refuse, the
    // default), or success with `unsignedReason` saying why the message must go out unsigned
    // (unsigned). Mail of clients that relay without a login (RELAYCLIENTS,
    // POP-before-SMTP: the local programs) is not judged.
    Outcome CheckSubmittedFrom(std::string& unsignedReason);
    // At the final ".", before delivery: the DKIM-Signature fields for the From domain's
    // keys, which delivery puts into every copy of the message just below the trace lines
    // (`traceBytes_` into the spool file, which itself stays as received). "" leaves the
    // message unsigned: `unsignedReason` given, no keys, no single From domain, no key for
    // it; a domain the table names whose key cannot be used, or a signature that cannot be
    // made, gets an error line naming the domain, and the message goes on. Every message of
    // a client that may relay that goes out unsigned gets the event line
    // "MID: dkim status=unsigned [domain=D] (REASON)".
    std::string SignStoredMessage(const char* messageName, const std::string& unsignedReason);
    // Logs the event line of a message of ours that goes out unsigned; `domain` may be "".
    void LogUnsigned(const char* messageName, const std::string& domain, const std::string& reason);
    // At DATA, after StartSigning: a message from a client that may not relay (so one that
    // is not signed) gets the checks of incoming mail when MAILAUTH is On: the SPF check
    // starts, and every message byte written after the trace lines goes to them.
    void StartChecks();
    // At the final ".", before delivery: the checks' verdict, logged. Success when the
    // message is to be stored: `insertion` then puts `field` (the Authentication-Results
    // field) below the Return-Path line and leaves out the forged ones (nothing is set for a
    // message that was not checked). Otherwise the refusal a policy asks for, its reply
    // text as the reason: permanent with 550, or temporary with 451 when it rests on a
    // failed look-up.
    Outcome CheckStoredMessage(const char* messageName, std::string& field,
                               platform::CopyInsertion& insertion);
    // The final ".": logs the counts, then delivers the message and answers 250, 452
    // (storage or inodes ran out), 451 (I/O error, or a failed write to the message file)
    // or 552 (size limit, loop rule, or a delivery that cannot succeed), and clears the
    // transaction. Returns what Reply returned.
    SmtpTurn EndOfData();
    // The client's address: the worker slot's record of the accepted connection, else the
    // socket's peer. False when neither is IPv4 or IPv6.
    bool PeerSocketAddress(sockaddr_storage& peer) const;

    // Members in the order the session's state is described and torn down.
    char conversationId_[kConversationIdSize] = {};
    ClientName client_;
    // Messages accepted (answered 250 after DATA) in this conversation.
    uint32_t messagesAccepted_ = 0;
    // The last reply sent, as logged (for the reject lines).
    std::string lastReply_;
    // The mechanism of the AUTH in progress, as the login line names it.
    const char* authMethod_ = "";
    // The Message-ID field of the message being received, for the accepted line.
    MessageIdWatch messageId_;
    int32_t receivedLines_ = 0;
    // The message lines and their bytes as received (line ends included) since DATA.
    uint32_t dataLines_ = 0;
    uint64_t dataBytes_ = 0;
    // Set while a message line has been handed over in part: its next piece continues it.
    bool messageLineOpen_ = false;
    // The failed write that put the session in DiscardFailed.
    Outcome messageWriteFailure_;
    SpoolFile messageFile_;
    // Bytes written to the message file, trace lines and line ends included. Counted here
    // in 64 bits because the file's 32-bit size would wrap under a limit near 4 GiB.
    uint64_t messageBytes_ = 0;
    GrowBuffer sender_;
    GrowBuffer clientDomain_;
    KeyValueFile localRecipients_;
    KeyValueFile remoteRecipients_;
    SyslogClient log_;
    int32_t authenticated_ = 0;
    SmtpMode mode_ = SmtpMode::Command;
    OwnedText challenge_;
    char loginUser_[kLoginUserMax + 1] = {};
    char authUser_[kLoginUserMax + 1] = {};
    // Set between the user name and the password line of AUTH LOGIN. Kept apart from the
    // user name, so that an empty user name still makes the next line a password (which
    // is then never logged) instead of a second user name.
    bool loginAwaitingPassword_ = false;
    uint32_t maxMessageSize_ = 0;
    // A submission port's message: its header section so far, and the start of the line
    // held back until it is judged.
    HeaderWatch header_;
    // (a piece is shorter than the command line area, and a start still undecided shorter
    // than HeaderWatch::kDecideLength).
    char headerLineStart_[2048] = {};
    size_t headerLineLength_ = 0;
    bool headerLineJudged_ = false;
    bool missingFieldsStored_ = false;
    // The message's signer and the key table it signs with, from DATA to the final ".";
    // null when the message is not signed. `traceBytes_` is the size of the trace lines.
    std::unique_ptr<DkimSigner> signer_;
    std::shared_ptr<const SigningKeys> signingKeys_;
    uint64_t traceBytes_ = 0;
    // Set at DATA for a client that may relay: its message is ours to sign, and one that
    // goes out unsigned is logged with the reason.
    bool ownMail_ = false;
    // The checks of a message from a client that may not relay, from DATA to the final
    // "."; `returnPathBytes_` is the length of the first trace line.
    InboundChecks checks_;
    uint64_t returnPathBytes_ = 0;
    // The forged Authentication-Results fields of the message, from DATA to the final ".".
    ForgedVerdictWatch forgedVerdicts_;
    // Commands that moved no mail since the start or the last accepted DATA, and whether
    // the client has greeted (cleared again by STARTTLS).
    uint32_t junkCommands_ = 0;
    bool helloSeen_ = false;
    // Set when the client domain came with EHLO rather than HELO: the trace field names
    // the protocol ESMTP or SMTP.
    bool extendedHello_ = false;
};
