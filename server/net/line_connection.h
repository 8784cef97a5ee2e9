// LineConnection: a stream connection that reads CR LF terminated lines with a bounded wait
// and picks words out of them; the base of the SMTP and POP3 sessions. One object per worker,
// reused for every connection that worker serves: the worker hands it the accepted socket
// (SetHandle) and its WorkerSlot (SetWorkerSlot, so the session sees the stop flag and the
// peer address through Slot()), then calls Run. Only on the worker thread.
//
// Lines are read and replies written through Stream(): the socket itself, or, once the
// session has upgraded the connection (STARTTLS, STLS, an implicit-TLS port), the TLS layer
// over the same descriptor. Close drops the layer with the socket, so every connection
// starts plain.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/byte_stream.h"
#include "common/socket_base.h"

#include "server/net/conversation_limit.h"
#include "server/tls/tls_context.h"

struct WorkerSlot;

class LineConnection : public SocketBase {
  public:
    // The line buffer (`lineBufferSize` bytes, 1024 for both sessions) is allocated on the
    // first ReadLine of each connection. `slot` may be null and set later.
    explicit LineConnection(int lineBufferSize = 1024, WorkerSlot* slot = nullptr);
    ~LineConnection() override;

    // Drops the line buffer (bytes still buffered are lost, so nothing of one connection is
    // handed out on the next) and closes the socket.
    void Close() override;

    // Conducts one whole conversation on the current handle and closes the connection before
    // returning; returns 1. This base version reads one line (idle limit 30 s, the worker's
    // stop flag honoured), discards it and closes.
    virtual int Run();

    // ReadLine's result for a line longer than the caller's area: the whole line, through
    // its CR LF, has been read and dropped, nothing of it handed out; the next line follows.
    static constexpr int kLineTooLong = -2;

    // Reads one command line into `out`, which is zero-filled over `outSize` first; the line
    // is copied without its CR LF and without DEL bytes (a line of exactly outSize characters
    // fills the area unterminated). Returns the line's length, kLineTooLong for a longer
    // line, or -1 on: no output buffer, no memory, the stop flag of `slot` set (looked at
    // before the first wait and after every 1-second wait), peer closed or error, or no
    // whole line within `idleRounds` seconds of the call (bytes that trickle in without
    // ending the line do not extend it, so a drip-feeding client cannot hold the worker; the
    // check follows each 1-second wait). Lines already buffered come back without a wait. CR LF
    // ends a line, and so do CR and LF parted only by NUL or DEL bytes; NUL bytes are dropped
    // from the line one by one, as DEL bytes are. The socket's time-out is 1 s during the call
    // and restored on return. `slot` may be null (no stop flag).
    int ReadLine(char* out, int outSize, const WorkerSlot* slot, int idleRounds);

    // Reads the next piece of a message line (inside DATA), so that a line of any length
    // passes through the fixed line buffer. `out` is zero-filled over `outSize` (at least 2)
    // and receives at most outSize - 1 bytes, then a terminating NUL. The bytes are handed out
    // exactly as received, NUL, DEL, bare CR and bare LF included: only CR LF ends a message
    // line, so the piece may hold NUL bytes and its length is the return value, not strlen.
    // `endsLine` tells whether the line's CR LF followed the piece (it is consumed, not
    // copied); a piece that leaves its line open is handed out only when the buffer holds no
    // line end, and is then min(outSize - 1, buffered bytes less a final CR) long. Returns
    // the piece's length (0 for an empty line) or -1 on the failures of ReadLine.
    int ReadMessagePiece(char* out, int outSize, bool& endsLine, const WorkerSlot* slot,
                         int idleRounds);

    // Copies word `index` of `line` into `word` (at most `wordSize` bytes). Words are runs of
    // bytes other than space and NUL; index -1 is the word at the very start (the command),
    // index k >= 0 the word after k + 1 words (0: the first argument). Returns 1 when the word
    // exists and fits (NUL-terminated; an empty word after trailing spaces counts; a word
    // exactly wordSize long that ends the line fills the buffer without NUL), else 0.
    static int GetWord(const char* line, char* word, int wordSize, int index);

    // A command line as it may be logged when its arguments hold a secret: the first
    // `commandLength` characters of its command word (leading blanks dropped), its first
    // `shownArguments` blank-separated arguments, then " ****" when anything other than
    // blanks follows (the rest of a command word that runs on into its argument included).
    // HideArguments("PASS secret", 4, 0) is "PASS ****", HideArguments("APOP bob 0123abcd",
    // 4, 1) is "APOP bob ****", HideArguments("AUTHdGVzdA==", 4, 1) is "AUTH ****".
    static std::string HideArguments(const char* line, size_t commandLength, int shownArguments);

    // The stream of the current connection: the plain socket until UpgradeStream, then the
    // layer given, until Close. Every byte that passes through it counts for the rate of the
    // conversation (BytesMoved). Valid as long as the object.
    ByteStream& Stream() { return counted_; }
    // Bytes received and sent through Stream() by this object so far, over all its
    // connections (after TLS: the protected content).
    uint64_t BytesMoved() const { return counted_.Moved(); }
    // Makes `layer` (which works over this connection's descriptor) the stream for the rest
    // of the connection. A null layer leaves the stream as it is.
    void UpgradeStream(std::unique_ptr<ByteStream> layer);
    // True from UpgradeStream to Close.
    bool Upgraded() const { return upgraded_ != nullptr; }
    // Drops the bytes received and not yet handed out as lines. A session calls it before
    // the TLS handshake, so that commands a client sent along with STARTTLS or STLS are
    // never read as if they had come over the protected channel.
    void DiscardReceived();

    // The server side of TLS on this connection: drops what was received and not yet handed
    // out (DiscardReceived), shakes hands with the certificate of `context` within
    // idleRounds + 1 seconds (the worker's stop flag honoured) and upgrades the stream.
    // False, with `error` saying why, when the handshake failed; the conversation must end.
    bool AcceptTls(const TlsContext& context, int idleRounds, std::string& error);
    // The cipher the handshake of AcceptTls agreed on ("" before it, and after Close).
    const char* TlsCipher() const { return tlsCipher_.c_str(); }

    // Marks every connection of this object as implicit TLS (a port where TLS starts at
    // once, RFC 8314): the session's Run shakes hands before its greeting.
    void SetImplicitTls(bool on) { implicitTls_ = on; }
    bool ImplicitTls() const { return implicitTls_; }
    // Marks every connection of this object as one of a submission port (RFC 6409), where
    // users hand in their own mail; a session of a protocol without such a port ignores it.
    void SetSubmission(bool on) { submission_ = on; }
    bool Submission() const { return submission_; }

    // Starts the time limit of the conversation on the current handle: `limitSeconds` (0:
    // none), stretched while data moves at a useful rate, and `progressSeconds` (0: none)
    // from the start or the last ConversationProgressed (see ConversationLimit).
    void BeginConversation(uint32_t limitSeconds, uint32_t progressSeconds = 0);
    // False once the conversation is past its limit without moving data at a useful rate;
    // sessions ask between lines and end the conversation then.
    bool ConversationMayGoOn();
    // The conversation moved what it is for (a message taken): its progress limit restarts.
    void ConversationProgressed();
    // Whole seconds (rounded up) left of the progress limit: 0 once it is past, -1 without
    // one. A session waits no longer than this for a line, then ends the conversation.
    int64_t ProgressSecondsLeft();

    // Tells the worker's slot that this conversation is over but for its tidy-up, so the
    // listener may already hand the worker its next connection (WorkerSlot::
    // MarkConversationEnding). Sessions call it just before their last reply.
    void ConversationEnding();

    // Waits `milliseconds` on the worker thread, looking at the stop flag every 100 ms.
    // False when the stop flag ended the wait early.
    bool PauseUnlessStopped(int milliseconds);

    void SetWorkerSlot(WorkerSlot* slot) { slot_ = slot; }
    // The worker's record (stop flag, peer address), or null. Valid while the worker lives.
    WorkerSlot* Slot() const { return slot_; }

    int LineBufferSize() const { return lineBufferSize_; }

  private:
    // Passes every call on to the stream in force (the socket, or its upgrade) and counts
    // the bytes that went through.
    class CountingStream final : public ByteStream {
      public:
        explicit CountingStream(LineConnection& connection) : connection_(connection) {}
        int Receive(char* buffer, int size) override;
        int Send(const char* data, int length) override;
        const char* Protocol() const override { return connection_.Current().Protocol(); }
        uint64_t Moved() const { return moved_; }

      private:
        LineConnection& connection_;
        uint64_t moved_ = 0;
    };

    ByteStream& Current() {
        if (upgraded_) return *upgraded_;
        return plain_;
    }
    const ByteStream& Current() const {
        if (upgraded_) return *upgraded_;
        return plain_;
    }

    // Allocates the line buffer on the first read of a connection. False for no memory, a
    // buffer too small to hold a line end, or the stop flag set.
    bool PrepareBuffer(const WorkerSlot* slot);
    // Receives until the buffer holds a line end (a command line's when `commandLine`: CR
    // LF or CR NUL... LF; else CR LF only); returns its offset with its length in
    // `endLength`, kBufferFull when the buffer is full without one, or -1 on error, closed
    // peer, stop flag or when `deadlineMs` (of the monotonic clock) passes without a line end.
    int ReceiveLineEnd(const WorkerSlot* slot, int64_t deadlineMs, bool commandLine,
                       int& endLength);
    // Drops the first `count` buffered bytes.
    void Consume(int count);

    static constexpr int kBufferFull = -3;

    int lineBufferSize_;
    // Received bytes not yet handed out, exactly as received (NUL included): bufferUsed_ of
    // at most size - 1 bytes, the rest of the buffer zero.
    std::unique_ptr<char[]> lineBuffer_;
    int bufferUsed_ = 0;
    WorkerSlot* slot_;
    SocketStream plain_{*this};
    std::unique_ptr<ByteStream> upgraded_;
    bool implicitTls_ = false;
    bool submission_ = false;
    std::string tlsCipher_;
    CountingStream counted_{*this};
    ConversationLimit limit_;
};
