#include "server/net/line_connection.h"

#include <climits>
#include <cstring>
#include <new>
#include <utility>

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

bool StopRequested(const WorkerSlot* slot) { return slot != nullptr && slot->stop.load() != 0; }

// Offset of the first CR LF in the text, or -1.
int FindLineEnd(const char* text) {
    const char* found = strstr(text, "\r\n");
    return found != nullptr ? static_cast<int>(found - text) : -1;
}

}  // namespace

LineConnection::LineConnection(int lineBufferSize, WorkerSlot* slot)
    : SocketBase(SOCK_STREAM), lineBufferSize_(lineBufferSize), slot_(slot) {}

LineConnection::~LineConnection() = default;

void LineConnection::Close() {
    lineBuffer_.reset();
    // The layer may still say goodbye over the descriptor, so it goes before the socket.
    upgraded_.reset();
    SocketBase::Close();
}

void LineConnection::UpgradeStream(std::unique_ptr<ByteStream> layer) {
    if (layer) upgraded_ = std::move(layer);
}

void LineConnection::DiscardReceived() {
    if (lineBuffer_) memset(lineBuffer_.get(), 0, static_cast<size_t>(lineBufferSize_));
}

bool LineConnection::AcceptTls(const TlsContext& context, int idleRounds, std::string& error) {
    DiscardReceived();
    HandshakeLimit limit;
    limit.seconds = idleRounds < 0 ? 1 : (idleRounds == INT_MAX ? INT_MAX : idleRounds + 1);
    limit.stop = slot_ != nullptr ? &slot_->stop : nullptr;
    std::unique_ptr<TlsStream> layer = TlsStream::Accept(*this, context, limit, error);
    if (!layer) return false;
    UpgradeStream(std::move(layer));
    return true;
}

int LineConnection::Run() {
    char line[1000];
    ReadLine(line, sizeof line - 2, slot_, 30);
    Close();
    return 1;
}

int LineConnection::ReadLine(char* out, int outSize, const WorkerSlot* slot, int idleRounds) {
    if (out == nullptr) return -1;
    if (outSize < 0) outSize = 0;
    memset(out, 0, static_cast<size_t>(outSize));
    if (lineBufferSize_ < 3) return -1;
    if (!lineBuffer_) {
        lineBuffer_.reset(new (std::nothrow) char[lineBufferSize_]());
        if (!lineBuffer_) return -1;
    }
    if (StopRequested(slot)) return -1;

    TimeoutGuard restore(*this);
    SetTimeout(1, 0);
    char* buffer = lineBuffer_.get();
    int roundsLeft = idleRounds;
    int lineEnd = FindLineEnd(buffer);
    while (lineEnd < 0) {
        int used = static_cast<int>(strlen(buffer));
        int space = lineBufferSize_ - 1 - used;
        if (space <= 0) {
            // Overlong line: nothing of it can ever be handed out.
            memset(buffer, 0, static_cast<size_t>(lineBufferSize_));
            return -1;
        }
        int got = Stream().Receive(buffer + used, space);
        if (got < 0) return -1;
        roundsLeft = got == 0 ? roundsLeft - 1 : idleRounds;
        if (roundsLeft < 0 || StopRequested(slot)) return -1;
        if (got > 0) {
            // Keep the new bytes up to the first NUL, without DEL; zero what is dropped so
            // the buffered text stays NUL-terminated with a clean tail.
            int write = used;
            for (int read = used; read < used + got; ++read) {
                char c = buffer[read];
                if (c == '\0') break;
                if (c == '\x7F') continue;
                buffer[write++] = c;
            }
            memset(buffer + write, 0, static_cast<size_t>(used + got - write));
        }
        lineEnd = FindLineEnd(buffer);
    }

    memcpy(out, buffer, static_cast<size_t>(lineEnd < outSize ? lineEnd : outSize));
    int total = static_cast<int>(strlen(buffer));
    int rest = total - (lineEnd + 2);
    memmove(buffer, buffer + lineEnd + 2, static_cast<size_t>(rest));
    memset(buffer + rest, 0, static_cast<size_t>(lineBufferSize_ - rest));
    return lineEnd;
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
