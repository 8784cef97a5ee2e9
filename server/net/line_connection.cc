#include "server/net/line_connection.h"

#include <chrono>
#include <climits>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include "platform/clock.h"

#include "server/net/worker_slot.h"
#include "server/tls/tls_stream.h"

namespace {

// Restores a connection's time-out on every return path of the line reader, so sends made
// by the session after a read keep the session's own bound.
class TimeoutGuard {
  public:
    explicit TimeoutGuard(SocketBase& socket)
        : socket_(socket),
          seconds_(socket.TimeoutSeconds()),
          microseconds_(socket.TimeoutMicroseconds()) {}
    ~TimeoutGuard() { socket_.SetTimeout(seconds_, microseconds_); }
    TimeoutGuard(const TimeoutGuard&) = delete;
    TimeoutGuard& operator=(const TimeoutGuard&) = delete;

  private:
    SocketBase& socket_;
    int seconds_;
    int microseconds_;
};

// Deadlines are measured by the clock in force, so that a test can drive them.
int64_t MonotonicMs() { return platform::MonotonicMilliseconds(); }

// The moment `seconds` from now.
int64_t DeadlineAfter(int seconds) { return MonotonicMs() + static_cast<int64_t>(seconds) * 1000; }

bool StopRequested(const WorkerSlot* slot) { return slot != nullptr && slot->stop.load() != 0; }

// Where the first line end of the `used` buffered bytes begins, or -1; `endLength` gets its
// length. Message data ends a line only at CR LF. A command line also ends at CR and LF
// parted only by NUL bytes, as NUL is no part of a command.
int FindLineEnd(const char* buffer, int used, bool commandLine, int& endLength) {
    const char* end = buffer + used;
    for (const char* cr = buffer; cr < end; ++cr) {
        cr = static_cast<const char*>(memchr(cr, '\r', static_cast<size_t>(end - cr)));
        if (cr == nullptr) return -1;
        const char* next = cr + 1;
        if (commandLine) {
            while (next < end && *next == '\0') ++next;
        }
        if (next < end && *next == '\n') {
            endLength = static_cast<int>(next + 1 - cr);
            return static_cast<int>(cr - buffer);
        }
    }
    return -1;
}

}  // namespace

LineConnection::LineConnection(int lineBufferSize, WorkerSlot* slot)
    : SocketBase(SOCK_STREAM), lineBufferSize_(lineBufferSize), slot_(slot) {}

LineConnection::~LineConnection() = default;

void LineConnection::Close() {
    lineBuffer_.reset();
    bufferUsed_ = 0;
    // The layer may still say goodbye over the descriptor, so it goes before the socket.
    upgraded_.reset();
    tlsCipher_.clear();
    SocketBase::Close();
}

void LineConnection::UpgradeStream(std::unique_ptr<ByteStream> layer) {
    if (layer) upgraded_ = std::move(layer);
}

void LineConnection::DiscardReceived() {
    if (lineBuffer_) memset(lineBuffer_.get(), 0, static_cast<size_t>(lineBufferSize_));
    bufferUsed_ = 0;
}

bool LineConnection::AcceptTls(const TlsContext& context, int idleRounds, std::string& error) {
    DiscardReceived();
    HandshakeLimit limit;
    limit.seconds = idleRounds < 0 ? 1 : (idleRounds == INT_MAX ? INT_MAX : idleRounds + 1);
    limit.stop = slot_ != nullptr ? &slot_->stop : nullptr;
    std::unique_ptr<TlsStream> layer = TlsStream::Accept(*this, context, limit, error);
    if (!layer) return false;
    const char* cipher = layer->Cipher();
    tlsCipher_ = cipher != nullptr ? cipher : "";
    UpgradeStream(std::move(layer));
    return true;
}

int LineConnection::Run() {
    char line[1000];
    ReadLine(line, sizeof line - 2, slot_, 30);
    Close();
    return 1;
}

bool LineConnection::PrepareBuffer(const WorkerSlot* slot) {
    if (lineBufferSize_ < 3) return false;
    if (!lineBuffer_) {
        lineBuffer_.reset(new (std::nothrow) char[lineBufferSize_]());
        if (!lineBuffer_) return false;
        bufferUsed_ = 0;
    }
    return !StopRequested(slot);
}

int LineConnection::ReceiveLineEnd(const WorkerSlot* slot, int64_t deadlineMs, bool commandLine,
                                   int& endLength) {
    char* buffer = lineBuffer_.get();
    // Bytes are buffered as received, NUL included: nothing is taken out before the line end
    // is found, so what ends a line is judged on the bytes the client sent.
    int lineEnd = FindLineEnd(buffer, bufferUsed_, commandLine, endLength);
    while (lineEnd < 0) {
        const int space = lineBufferSize_ - 1 - bufferUsed_;
        if (space <= 0) return kBufferFull;
        const int got = Stream().Receive(buffer + bufferUsed_, space);
        if (got < 0 || StopRequested(slot)) return -1;
        bufferUsed_ += got;
        lineEnd = FindLineEnd(buffer, bufferUsed_, commandLine, endLength);
        if (lineEnd < 0 && MonotonicMs() >= deadlineMs) return -1;
    }
    return lineEnd;
}

void LineConnection::Consume(int count) {
    char* buffer = lineBuffer_.get();
    if (count > bufferUsed_) count = bufferUsed_;
    const int rest = bufferUsed_ - count;
    memmove(buffer, buffer + count, static_cast<size_t>(rest));
    memset(buffer + rest, 0, static_cast<size_t>(lineBufferSize_ - rest));
    bufferUsed_ = rest;
}

int LineConnection::ReadLine(char* out, int outSize, const WorkerSlot* slot, int idleRounds) {
    if (out == nullptr) return -1;
    if (outSize < 0) outSize = 0;
    memset(out, 0, static_cast<size_t>(outSize));
    if (!PrepareBuffer(slot)) return -1;

    TimeoutGuard restore(*this);
    SetTimeout(1, 0);
    char* buffer = lineBuffer_.get();
    bool tooLong = false;
    // The whole line must arrive within the limit: a byte now and then does not extend it,
    // and neither does an overlong line that is read on to its end.
    const int64_t deadlineMs = DeadlineAfter(idleRounds);
    int endLength = 2;
    int lineEnd = ReceiveLineEnd(slot, deadlineMs, true, endLength);
    while (lineEnd == kBufferFull) {
        // Nothing of a line this long is handed out: drop what is buffered and read on to
        // its end, keeping a final CR (and the NUL bytes after it, as one CR) that may be the
        // first half of that end.
        tooLong = true;
        int cr = bufferUsed_;
        while (cr > 0 && buffer[cr - 1] == '\0') --cr;
        if (cr > 0 && buffer[cr - 1] == '\r') {
            Consume(bufferUsed_);
            buffer[0] = '\r';
            bufferUsed_ = 1;
        } else {
            Consume(bufferUsed_);
        }
        lineEnd = ReceiveLineEnd(slot, deadlineMs, true, endLength);
    }
    if (lineEnd < 0) return -1;

    int length = 0;
    int consumed = lineEnd + endLength;
    for (int i = 0; i < lineEnd && !tooLong; ++i) {
        // NUL and DEL are no part of a command.
        if (buffer[i] == '\0' || buffer[i] == '\x7F') continue;
        if (buffer[i] == '\n' && length > 0 && out[length - 1] == '\r') {
            // CR and LF parted only by DEL end the command here: without the DEL they are a
            // line end, and a second command must never travel inside the first.
            out[--length] = '\0';
            consumed = i + 1;
            break;
        }
        if (length == outSize) {
            tooLong = true;
        } else {
            out[length++] = buffer[i];
        }
    }
    Consume(consumed);
    if (tooLong) {
        memset(out, 0, static_cast<size_t>(outSize));
        return kLineTooLong;
    }
    return length;
}

int LineConnection::ReadMessagePiece(char* out, int outSize, bool& endsLine, const WorkerSlot* slot,
                                     int idleRounds) {
    endsLine = false;
    if (out == nullptr || outSize < 2) return -1;
    memset(out, 0, static_cast<size_t>(outSize));
    if (!PrepareBuffer(slot)) return -1;

    TimeoutGuard restore(*this);
    SetTimeout(1, 0);
    char* buffer = lineBuffer_.get();
    int endLength = 2;
    const int lineEnd = ReceiveLineEnd(slot, DeadlineAfter(idleRounds), false, endLength);
    if (lineEnd == -1) return -1;

    const int room = outSize - 1;
    int take = 0;
    if (lineEnd >= 0 && lineEnd <= room) {
        take = lineEnd;
        endsLine = true;
    } else if (lineEnd >= 0) {
        take = room;
    } else {
        // A full buffer without a line end: a final CR stays, it may begin the line end.
        const int available = buffer[bufferUsed_ - 1] == '\r' ? bufferUsed_ - 1 : bufferUsed_;
        take = available < room ? available : room;
    }
    memcpy(out, buffer, static_cast<size_t>(take));
    Consume(endsLine ? take + endLength : take);
    return take;
}

int LineConnection::CountingStream::Receive(char* buffer, int size) {
    const int got = connection_.Current().Receive(buffer, size);
    if (got > 0) moved_ += static_cast<uint64_t>(got);
    return got;
}

int LineConnection::CountingStream::Send(const char* data, int length) {
    const int sent = connection_.Current().Send(data, length);
    if (sent > 0) moved_ += static_cast<uint64_t>(sent);
    return sent;
}

void LineConnection::BeginConversation(uint32_t limitSeconds, uint32_t progressSeconds) {
    limit_.Start(limitSeconds, BytesMoved(), MonotonicMs(), progressSeconds);
}

bool LineConnection::ConversationMayGoOn() { return limit_.MayGoOn(BytesMoved(), MonotonicMs()); }

void LineConnection::ConversationProgressed() { limit_.Progressed(MonotonicMs()); }

int64_t LineConnection::ProgressSecondsLeft() {
    const int64_t left = limit_.ProgressLeftMs(MonotonicMs());
    return left <= 0 ? left : (left + 999) / 1000;
}

void LineConnection::ConversationEnding() {
    if (slot_ != nullptr) slot_->MarkConversationEnding();
}

bool LineConnection::PauseUnlessStopped(int milliseconds) {
    constexpr int kStepMs = 100;
    for (int waited = 0; waited < milliseconds; waited += kStepMs) {
        if (StopRequested(slot_)) return false;
        const int step = milliseconds - waited < kStepMs ? milliseconds - waited : kStepMs;
        std::this_thread::sleep_for(std::chrono::milliseconds(step));
    }
    return !StopRequested(slot_);
}

std::string LineConnection::HideArguments(const char* line, size_t commandLength,
                                          int shownArguments) {
    std::string shown;
    if (line == nullptr) return shown;
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    const char* p = line;
    while (blank(*p)) ++p;
    const char* start = p;
    while (*p != '\0' && !blank(*p) && static_cast<size_t>(p - start) < commandLength) ++p;
    shown.assign(start, static_cast<size_t>(p - start));
    // A command word that runs on into its argument shows only its first letters.
    for (int word = 0; word < shownArguments && (*p == '\0' || blank(*p)); ++word) {
        while (blank(*p)) ++p;
        if (*p == '\0') return shown;
        start = p;
        while (*p != '\0' && !blank(*p)) ++p;
        shown += ' ';
        shown.append(start, static_cast<size_t>(p - start));
    }
    while (blank(*p)) ++p;
    if (*p != '\0') shown += shown.empty() ? "****" : " ****";
    return shown;
}

int LineConnection::GetWord(const char* line, char* word, int wordSize, int index) {
    if (line == nullptr) return 0;
    const char* p = line;
    for (int passed = 0; passed <= index; ++passed) {
        while (*p != '\0' && *p != ' ') ++p;
        if (*p == '\0') return 0;
        while (*p == ' ') ++p;
    }
    if (wordSize <= 0) return *p == '\0' ? 1 : 0;
    if (word == nullptr) return 0;
    for (int n = 0; n < wordSize; ++n) {
        if (p[n] == ' ' || p[n] == '\0') {
            word[n] = '\0';
            return 1;
        }
        word[n] = p[n];
    }
    return p[wordSize] == '\0' ? 1 : 0;
}
