// SmtpClient: the sending side of one SMTP conversation (RFC 5321), as remote delivery (and
// with it the bounces it sends) and sendmail speak it: greeting, EHLO (HELO when refused), optional
// AUTH PLAIN or LOGIN, MAIL, RCPT, DATA, QUIT, and with PIPELINING (RFC 2920) a group of commands
// sent in one write and their replies read after. Each step of the conversation (the greeting; a
// command line and its whole reply, continuation lines included) has one deadline, the reply
// time-out from its start, so a server that drips its lines cannot stretch a step; the message
// itself is sent as long as it keeps moving (each wait for room bounded by the time-out). The reply
// lines are kept and logged as printable text only (PrintableLine). Each line sent and received
// goes to the log at severity 7 of its transcript (smtp_transcript.h), except the AUTH exchange,
// whose lines are logged with their credentials blanked out. Belongs to one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/byte_stream.h"
#include "common/dot_stuffer.h"
#include "common/socket_base.h"

#include "server/tls/tls_context.h"
#include "server/tls/tls_stream.h"

#include "smtpclient/connector.h"
#include "smtpclient/smtp_transcript.h"

class SmtpClient {
  public:
    // `log` must outlive the client.
    SmtpClient(SmtpTranscript& log, uint32_t replyTimeoutSeconds);
    ~SmtpClient();
    SmtpClient(const SmtpClient&) = delete;
    SmtpClient& operator=(const SmtpClient&) = delete;

    // Connects to the numeric IPv4 or IPv6 `address` at `port`, the connect bounded by
    // the reply time-out, and reads the greeting. Returns its code (220 when the server
    // is ready), or 0 when no connection or no reply could be had; LastReply then
    // describes the failure. With `implicitTls` the conversation is TLS from the first
    // byte (RFC 8314): the handshake, with `peerName` as for StartTls, comes before the
    // greeting, and a failed one is 0 with HandshakeFailed() true.
    int Open(const char* address, unsigned short port, const TlsContext* implicitTls = nullptr,
             const std::string& peerName = "");
    // Where Open gets its connections from now on (TcpConnector until set); `connector`
    // must outlive the client.
    void SetConnector(Connector& connector) { connector_ = &connector; }
    // True when the last Open's handshake of implicit TLS failed.
    bool HandshakeFailed() const { return handshakeFailed_; }
    // As Open, on a stream socket that is already connected to the server: the client owns
    // `handle` from then on (closed by Quit, Abort or destruction); `peer` names the server
    // in the log and in LastReply.
    int Adopt(int handle, const std::string& peer);

    // EHLO `me`; when that is refused with 5xx, HELO `me`. Returns the last reply's code
    // (250 on success, 0 when the connection failed). Remembers the EHLO keywords.
    int Hello(const char* me);
    // True while the connection is up (since Open or Adopt, until it failed or was closed).
    bool IsOpen() const { return open_; }
    // True when the EHLO reply announced PIPELINING (RFC 2920).
    bool OffersPipelining() const { return offersPipelining_; }
    // True when the EHLO reply announced SIZE (RFC 1870).
    bool OffersSize() const { return offersSize_; }
    // True when the EHLO reply announced STARTTLS and the connection is not protected yet.
    bool OffersStartTls() const { return offersStartTls_ && !tls_; }
    // STARTTLS, then the client side of the handshake with `context`; `peerName` is the
    // name the certificate must carry when the context checks it. Returns 220 when the
    // conversation goes on over TLS (the caller says EHLO again), the server's code when
    // it refused, or 0 when the connection failed or the handshake did (the connection is
    // then closed and LastReply says why).
    int StartTls(const TlsContext& context, const std::string& peerName);
    // The TLS protocol version in force ("TLSv1.3"), or null on a plain connection.
    const char* TlsProtocol() const { return tls_ ? tls_->Protocol() : nullptr; }
    // True when the EHLO reply announced the AUTH mechanism `mechanism` (any case).
    bool OffersAuth(const char* mechanism) const;
    // Logs in with AUTH PLAIN when offered, else AUTH LOGIN. Returns the final code (235
    // on success), 0 on a lost connection, or 504 (LastReply saying so) when the server
    // offers neither. The password is never logged.
    int Authenticate(const std::string& user, const std::string& password);

    // Sends one command line (without CR LF) and returns the reply code, or 0 when the
    // line could not be sent or no well-formed reply came in time.
    int Command(const std::string& line);

    // Sends the command lines (each without CR LF) in one write, for a server that offers
    // PIPELINING; their replies are then read one by one with NextReply, in order. A
    // message end held back by HoldEnd goes first in the same write (RFC 2920 3.1: the
    // content may begin a group); its reply, the first, is read with EndReply. False when
    // the lines could not be sent (the connection is then closed).
    bool SendGroup(const std::vector<std::string>& lines);
    // Reads the next reply of a group within the reply time-out and returns its code, or 0
    // as for Command.
    int NextReply();

    // Put in front of every line this client logs from now on ("ID: " of the message the
    // conversation carries; "" for none).
    void SetLogPrefix(const std::string& prefix) { logPrefix_ = prefix; }

    // After a 354 reply: sends the next piece of the message, encoded for DATA. False
    // when the connection failed (LastReply then says so).
    bool SendBody(const char* data, size_t size);
    // Ends the message with "." and returns the final reply code (0 as for Command). With
    // `thenQuit`, QUIT goes in the same write (a server that offers PIPELINING), its reply
    // is awaited briefly and the connection closed.
    int EndBody(bool thenQuit = false);
    // After a 354 reply: sends `dataText`, a message already in the form DATA carries it
    // (CR LF line ends, dot-stuffed, ending with the "." line), as it stands, and returns
    // the final reply code (0 as for Command).
    int SendDataText(const std::string& dataText);
    // After the message's content: keeps its end (".") back, to go out with the next
    // group (SendGroup) or alone (EndBody). Lines about it are logged with the prefix in
    // force now.
    void HoldEnd();
    // True while a message end is held back.
    bool HoldsEnd() const { return !heldEnd_.empty(); }
    // The reply to the end sent at the head of the last group, within the final reply's
    // longer deadline (0 as for Command).
    int EndReply();

    // Sends QUIT (reply awaited briefly) and closes the connection; with a message end held
    // back, closes it without QUIT (the server drops the message). Safe to repeat.
    void Quit();
    // Drops the connection without QUIT (in the middle of DATA, so that the server
    // discards the message); `why` becomes LastReply.
    void Abort(const std::string& why);

    // The text of the last reply, its lines joined with " " (the codes of continuation
    // lines kept), or a description of a connection failure; at most 512 characters of
    // printable ASCII (every other byte of the reply shown as "?").
    const std::string& LastReply() const { return lastReply_; }
    // True when the connection (since the last Open or Adopt) ended because the server
    // kept us waiting past a deadline: the connect, a reply, or room for what we send.
    bool TimedOut() const { return timedOut_; }
    // True when the connection (since the last Open or Adopt) ended because the server
    // broke the protocol: a reply line that is not one (garbage, too long, too many lines,
    // codes that differ within a reply), a reply whose code does not fit the command (354
    // to MAIL, 250 to DATA, a code outside 2xx-5xx), or a reply before the command it would
    // answer was sent. LastReply then says which. Such a server cannot be talked to: what it
    // sends can no longer be matched to what it answers.
    bool Violated() const { return violated_; }
    // Whether a reply that comes before its command counts as a violation (on by default).
    // Off only for a peer whose replies were all written before the conversation began, as
    // a test's scripted server does.
    void SetTurnCheck(bool on) { turnCheck_ = on; }

  private:
    using Deadline = std::chrono::steady_clock::time_point;
    Deadline StepDeadline(uint32_t seconds) const;
    // Sends one line and reads the whole reply within one deadline `seconds` from now;
    // `verb` is the command the reply must fit ("" : taken from the line).
    int Exchange(const std::string& line, const char* logText, uint32_t seconds,
                 const char* verb = "");
    // Notes that the next reply answers `verb` (command lines sent, or the greeting).
    void Await(const std::string& line, const char* verb = "");
    // True, with the connection failed as a violation, when the server has sent something
    // while no reply of ours was due (a reply before its command).
    bool SpokeOutOfTurn();
    // As Fail, for a server that broke the protocol.
    void FailViolated(const std::string& what);
    // Forgets the previous connection's input and keywords and names the new peer.
    void Begin(const std::string& peer);
    // Marks the connection open and reads the server's greeting.
    int Greeting();
    int ReadReply(Deadline deadline);
    bool SendLine(const std::string& line, const char* logText, Deadline deadline);
    // Sends all of `data` before `deadline` (a command line).
    bool SendRaw(const std::string& data, Deadline deadline);
    // Sends all of `data` (message content) while it keeps moving: each wait for room is
    // bounded by the reply time-out, however long the whole takes.
    bool SendContent(const std::string& data);
    bool ReadLine(std::string& line, Deadline deadline);
    // Sets the socket's wait to the time left before `deadline`; false when none is left.
    bool WaitUntil(Deadline deadline);
    void Fail(const std::string& what);
    // As Fail, for a deadline that passed.
    void FailTimedOut(const std::string& what);
    // The conversation's stream: the plain socket, or the TLS layer once upgraded.
    ByteStream& Stream() {
        if (tls_) return *tls_;
        return plain_;
    }
    // Drops the TLS layer (before the socket it runs over) and closes the socket.
    void CloseConnection();
    // An event line at `severity`, and a line sent or received (severity 7).
    void LogText(const std::string& text, unsigned severity);
    void LogLine(SmtpTranscript::Kind kind, const std::string& text);

    SmtpTranscript& log_;
    uint32_t replyTimeout_;
    Connector* connector_;
    SocketBase socket_;
    SocketStream plain_{socket_};
    std::unique_ptr<TlsStream> tls_;
    bool open_ = false;
    bool collectKeywords_ = false;
    bool offersStartTls_ = false;
    bool offersPipelining_ = false;
    bool offersSize_ = false;
    bool timedOut_ = false;
    bool violated_ = false;
    bool handshakeFailed_ = false;
    bool turnCheck_ = true;
    // The commands whose replies are still to come, oldest first ("greeting" for the
    // greeting, "." for the end of a message).
    std::deque<std::string> awaiting_;
    std::string peer_;
    std::string input_;
    std::string lastReply_;
    std::vector<std::string> authMechanisms_;
    DotStuffer encoder_{DotStuffer::LineEnds::AnyToCrLf};
    std::string outBuffer_;
    std::string logPrefix_;
    // A message end not sent yet (its encoded tail and ".\r\n"), with its log prefix.
    std::string heldEnd_;
    std::string heldPrefix_;
    // The prefix of the message whose end went out at the head of the last group.
    std::string endPrefix_;
};
