// The line reader of both sessions, fed over a socket pair in segments whose sizes the
// input chooses, so that lines, CR LF pairs, NUL and DEL bytes fall across the reads in
// every way. Input: one byte for the line buffer size, one for the size of the caller's
// area, then segments of one length byte and that many bytes. Every returned line is
// checked against the reader's contract. An area size that is an odd multiple of 4 reads
// every other line as message pieces (inside DATA), so both entry points share a buffer.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/net/line_connection.h"

#include "support/fuzz_input.h"

namespace {

[[noreturn]] void Broken(const char* what, int length) {
    std::fprintf(stderr, "line reader: %s (length %d)\n", what, length);
    std::abort();
}

// Writes one segment at a time and the next only when the reader has taken every byte
// of the one before, so each receive of the reader ends at a segment boundary.
void WriteSegments(int peer, int sessionEnd, const std::vector<std::string_view>& segments,
                   const std::atomic<bool>& readerDone) {
    for (std::string_view segment : segments) {
        while (!segment.empty()) {
            const ssize_t n = send(peer, segment.data(), segment.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            segment.remove_prefix(static_cast<size_t>(n));
        }
        int pending = 1;
        while (!readerDone.load() && ioctl(sessionEnd, FIONREAD, &pending) == 0 && pending > 0) {
            std::this_thread::yield();
        }
        if (readerDone.load()) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    // 3 is the smallest buffer the reader works with; the sessions use 1024.
    const int bufferSize = input.Byte() < 128 ? 1024 : 3 + input.Byte() * 5;
    const int outSize = input.Byte() * 4;
    std::vector<std::string_view> segments;
    while (!input.Empty()) segments.push_back(input.Bytes(input.Byte()));

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    LineConnection connection(bufferSize);
    connection.SetHandle(pair[0]);  // owned by the connection from here

    std::atomic<bool> readerDone{false};
    std::thread writer([&] {
        WriteSegments(pair[1], pair[0], segments, readerDone);
        shutdown(pair[1], SHUT_WR);
    });

    // The caller's area on the heap at its exact size, so a write past it is caught.
    std::unique_ptr<char[]> out(new char[outSize > 0 ? outSize : 1]);
    const bool alsoPieces = outSize % 8 == 4;
    bool pieceTurn = false;
    for (;;) {
        if (alsoPieces && pieceTurn) {
            bool endsLine = false;
            const int length =
                connection.ReadMessagePiece(out.get(), outSize, endsLine, nullptr, 2);
            if (length < 0) break;
            if (length > outSize - 1) Broken("piece longer than the area less its NUL", length);
            if (out[length] != '\0') Broken("piece not terminated", length);
            const std::string_view piece(out.get(), static_cast<size_t>(length));
            // NUL bytes are message data and come through as received; only CR LF ends a line.
            if (piece.find("\r\n") != std::string_view::npos)
                Broken("CR LF inside a piece", length);
            if (!endsLine && length == 0) Broken("empty piece of an open line", length);
            if (endsLine) pieceTurn = false;
            continue;
        }
        pieceTurn = true;
        const int length = connection.ReadLine(out.get(), outSize, nullptr, 2);
        if (length == LineConnection::kLineTooLong) continue;
        if (length < 0) break;
        if (length > outSize) Broken("line longer than the area", length);
        // A line and its CR LF fit in the buffer beside the terminating NUL.
        if (length > bufferSize - 3) Broken("line longer than the buffer holds", length);
        const int copied = length < outSize ? length : outSize;
        const std::string_view line(out.get(), static_cast<size_t>(copied));
        if (line.find('\0') != std::string_view::npos) Broken("NUL inside a line", length);
        if (line.find('\x7F') != std::string_view::npos) Broken("DEL kept in a line", length);
        if (line.find("\r\n") != std::string_view::npos) Broken("CR LF inside a line", length);
        if (length < outSize && out[length] != '\0') Broken("line not terminated", length);
    }
    readerDone.store(true);
    writer.join();
    connection.Close();
    close(pair[1]);
    return 0;
}
