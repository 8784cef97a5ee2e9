// Sending a stored message as the body of a POP3 multi-line answer (RETR and TOP).
// The file is streamed in chunks of 64 KB, never held whole; every line that begins with "."
// goes out with one more "." in front of it. The bytes of the message are otherwise sent as
// stored, so a client that undoes the dot-stuffing gets the file byte for byte.
// Only on the session's worker thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace platform {
class File;
}

// Hands bytes to the client. Returns true only when all `size` bytes were handed over.
using MessageSink = std::function<bool(const char* data, size_t size)>;

enum class TransferResult {
    Complete,    // the whole selection went out
    SendFailed,  // the sink refused bytes; the client holds a partial answer
    ReadFailed,  // the file could not be read to its end (or no memory for the chunk);
                 // the client may hold a partial answer
};

struct TransferOutcome {
    TransferResult result = TransferResult::Complete;
    // True when the bytes handed over end with CR LF, or nothing was sent: the terminating
    // "." may follow at once. Otherwise (an open last line, or one ended by a bare LF,
    // which a client does not take for the end of a line) the caller sends CR LF first.
    bool endsWithCrLf = true;
};

// Sends the message from the file's current position to the sink in chunks of up to 64 KB
// of the file, each dot-stuffed in memory and handed over in one piece. bodyLines < 0 sends the
// whole message; bodyLines >= 0 sends the header, the empty line that ends it and then at most that
// many body lines (a message without an empty line is all header and goes out whole). Lines end at
// LF; a line holding nothing, or only a CR, is empty. Does not send the terminating ".".
TransferOutcome SendStoredMessage(platform::File& file, const MessageSink& sink, int64_t bodyLines);
