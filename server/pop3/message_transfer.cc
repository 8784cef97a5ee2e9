#include "server/pop3/message_transfer.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/file.h"

#include "common/dot_stuffer.h"

namespace {

// Bytes of the file read and sent at a time: large pieces keep the calls per message few.
constexpr size_t kChunk = 64 * 1024;

// Where TOP's count stands in the message; carried across chunks so that the end of the
// header and the line count are seen the same wherever a chunk boundary falls.
struct LineCount {
    bool inBody = false;
    size_t lineLength = 0;  // bytes of the current line so far, its LF excluded
    bool lastWasCr = false;
    int64_t bodyLinesSent = 0;

    // The number of the `size` bytes at `data` to send before `bodyLines` body lines are
    // complete; sets `limitReached` when they are.
    size_t Take(const char* data, size_t size, int64_t bodyLines, bool& limitReached) {
        size_t at = 0;
        while (at < size) {
            const void* lf = std::memchr(data + at, '\n', size - at);
            if (lf == nullptr) {
                lineLength += size - at;
                lastWasCr = data[size - 1] == '\r';
                return size;
            }
            const size_t end = static_cast<size_t>(static_cast<const char*>(lf) - data);
            if (end > at) {
                lineLength += end - at;
                lastWasCr = data[end - 1] == '\r';
            }
            const bool empty = lineLength == 0 || (lineLength == 1 && lastWasCr);
            if (!inBody) {
                inBody = empty;
            } else {
                ++bodyLinesSent;
            }
            lineLength = 0;
            lastWasCr = false;
            at = end + 1;
            if (inBody && bodyLinesSent >= bodyLines) {
                limitReached = true;
                return at;
            }
        }
        return size;
    }
};

}  // namespace

TransferOutcome SendStoredMessage(platform::File& file, const MessageSink& sink,
                                  int64_t bodyLines) {
    TransferOutcome outcome;
    LineCount count;
    DotStuffer stuffer(DotStuffer::LineEnds::Kept);
    std::unique_ptr<char[]> in(new (std::nothrow) char[kChunk]);
    std::string out;
    try {
        // A stuffed chunk is at most twice its size: every byte could be a "." that starts
        // a line (a run of "." LF pairs).
        out.reserve(2 * kChunk);
    } catch (const std::bad_alloc&) {
        in.reset();
    }
    if (!in) {
        outcome.result = TransferResult::ReadFailed;
        return outcome;
    }
    char lastSent = 0;  // the last byte of the file handed over, for CR LF across chunks
    bool limitReached = false;
    while (!limitReached) {
        long got = file.Read(in.get(), kChunk);
        if (got < 0) {
            outcome.result = TransferResult::ReadFailed;
            break;
        }
        if (got == 0) break;
        const size_t size = static_cast<size_t>(got);
        const size_t take =
            bodyLines < 0 ? size : count.Take(in.get(), size, bodyLines, limitReached);
        out.clear();
        stuffer.Feed(in.get(), take, out);
        if (!sink(out.data(), out.size())) {
            outcome.result = TransferResult::SendFailed;
            break;
        }
        const char beforeLast = take >= 2 ? in[take - 2] : lastSent;
        lastSent = in[take - 1];
        outcome.endsWithCrLf = lastSent == '\n' && beforeLast == '\r';
    }
    return outcome;
}
