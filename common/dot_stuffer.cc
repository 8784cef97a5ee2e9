/*
 * Doubles the leading dot of each line and, outside Kept mode, rewrites line ends while text
 * arrives in pieces. Two flags carry the state from one Feed to the next: lineStart_ says that the
 * next byte opens a line, pendingCr_ that the last byte was a CR. Finish closes the text and
 * resets both, so one object can serve text after text.
 */
#include "common/dot_stuffer.h"

#include <cstring>

// Whole runs between line ends are appended at once: messages are mostly long lines.
void DotStuffer::FeedKept(const char* data, size_t size, std::string& out) {
    const char* p = data;
    const char* const end = data + size;
    while (p < end) {
        if (lineStart_ && *p == '.') out += '.';
        const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
        if (lf == nullptr) {
            out.append(p, static_cast<size_t>(end - p));
            // The next piece continues this line, so a dot at its front is not doubled.
            lineStart_ = false;
            return;
        }
        const char* next = static_cast<const char*>(lf) + 1;
        out.append(p, static_cast<size_t>(next - p));
        lineStart_ = true;
        p = next;
    }
}

void DotStuffer::Feed(const char* data, size_t size, std::string& out) {
    if (lineEnds_ == LineEnds::Kept) {
        FeedKept(data, size, out);
        return;
    }
    const bool anyEnd = lineEnds_ == LineEnds::AnyToCrLf;
    const char* p = data;
    const char* const end = data + size;
    while (p < end) {
        const char c = *p;
        if (pendingCr_) {
            pendingCr_ = false;
            if (anyEnd) {
                if (c == '\n') {  // the LF of a CR LF pair already written
                    ++p;
                    continue;
                }
            } else if (c == '\n') {
                out += "\r\n";
                lineStart_ = true;
                ++p;
                continue;
            } else {
                // The held CR goes out as ordinary content before the current byte is handled, so
                // a dot after it no longer opens the line.
                out += '\r';  // a CR inside the line
                lineStart_ = false;
            }
        }
        if (c == '\r') {
            if (anyEnd) {
                out += "\r\n";
                lineStart_ = true;
            }
            // With AnyToCrLf the line end is already out and the flag only swallows a following
            // LF: CR CR LF gives two line ends, not three.
            pendingCr_ = true;
            ++p;
            continue;
        }
        if (c == '\n') {
            out += "\r\n";
            lineStart_ = true;
            ++p;
            continue;
        }
        if (lineStart_ && c == '.') out += '.';
        lineStart_ = false;
        const char* q = p + 1;
        while (q < end && *q != '\r' && *q != '\n') ++q;
        out.append(p, static_cast<size_t>(q - p));
        p = q;
    }
}

void DotStuffer::Finish(std::string& out) {
    if (lineEnds_ != LineEnds::Kept) {
        // AnyToCrLf wrote a pending CR's line end already; LfToCrLf ends its line now.
        const bool openLine =
            lineEnds_ == LineEnds::AnyToCrLf ? !lineStart_ : (!lineStart_ || pendingCr_);
        // Empty text gets nothing, since lineStart_ still holds.
        if (openLine) out += "\r\n";
    }
    lineStart_ = true;
    pendingCr_ = false;
}
