#include "server/pop3/message_transfer.h"

#include <memory>
#include <new>

#include "platform/file.h"

namespace {

// Bytes of the file read and sent at a time: large pieces keep the calls per message few.
constexpr size_t kChunk = 64 * 1024;

// Where the scan stands in the message; carried across chunks so that a line start, the
// end of the header or the line count is seen the same wherever a chunk boundary falls.
struct ScanState {
    bool atLineStart = true;
    bool inBody = false;
    size_t lineLength = 0;  // bytes of the current line so far, its LF excluded
    bool lastWasCr = false;
    bool lineEndedWithCrLf = false;  // the last line end seen was CR LF, not a bare LF
    int64_t bodyLinesSent = 0;
};

}  // namespace

TransferOutcome SendStoredMessage(platform::File& file, const MessageSink& sink,
                                  int64_t bodyLines) {
    TransferOutcome outcome;
    ScanState scan;
    // A stuffed chunk is at most twice its size: every byte could be a "." that starts a
    // line (a run of "." LF pairs).
    std::unique_ptr<char[]> buffers(new (std::nothrow) char[3 * kChunk]);
    if (!buffers) {
        outcome.result = TransferResult::ReadFailed;
        return outcome;
    }
    char* in = buffers.get();
    char* out = in + kChunk;
    bool limitReached = false;
    while (!limitReached) {
        long got = file.Read(in, kChunk);
        if (got < 0) {
            outcome.result = TransferResult::ReadFailed;
            break;
        }
        if (got == 0) break;
        size_t used = 0;
        for (long i = 0; i < got; ++i) {
            char c = in[i];
            if (scan.atLineStart && c == '.') out[used++] = '.';
            out[used++] = c;
            if (c != '\n') {
                scan.atLineStart = false;
                ++scan.lineLength;
                scan.lastWasCr = c == '\r';
                continue;
            }
            bool empty = scan.lineLength == 0 || (scan.lineLength == 1 && scan.lastWasCr);
            if (!scan.inBody) {
                scan.inBody = empty;
            } else {
                ++scan.bodyLinesSent;
            }
            scan.atLineStart = true;
            scan.lineEndedWithCrLf = scan.lastWasCr;
            scan.lineLength = 0;
            scan.lastWasCr = false;
            if (bodyLines >= 0 && scan.inBody && scan.bodyLinesSent >= bodyLines) {
                limitReached = true;
                break;
            }
        }
        if (used > 0) {
            if (!sink(out, used)) {
                outcome.result = TransferResult::SendFailed;
                break;
            }
            outcome.endsWithCrLf = scan.atLineStart && scan.lineEndedWithCrLf;
        }
    }
    return outcome;
}
