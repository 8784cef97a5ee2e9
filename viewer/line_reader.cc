/*
 * Splits a descriptor's bytes into lines with one fixed block and one bounded buffer. Next
 * searches the unread range from start_ to end_ for LF and calls Fill only when that range is
 * empty, since Fill overwrites the block. The text handed out is a view of kept_, which the
 * following Next clears.
 */
#include "viewer/line_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace {

constexpr size_t kBlockBytes = 64 * 1024;

}  // namespace

LineReader::LineReader(int fd) : fd_(fd), block_(kBlockBytes) { kept_.reserve(kKeptLineBytes); }

bool LineReader::Fill() {
    while (!atEnd_) {
        ssize_t got = read(fd_, block_.data(), block_.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            error_ = got < 0 ? errno : 0;
            atEnd_ = true;
            return false;
        }
        start_ = 0;
        end_ = static_cast<size_t>(got);
        return true;
    }
    return false;
}

bool LineReader::Next(ReadLine* line) {
    kept_.clear();
    uint64_t length = 0;
    bool any = false;
    char last = '\0';
    for (;;) {
        if (start_ == end_ && !Fill()) {
            break;
        }
        any = true;
        const char* from = block_.data() + start_;
        const size_t available = end_ - start_;
        const void* found = std::memchr(from, '\n', available);
        const size_t take = found != nullptr
                                ? static_cast<size_t>(static_cast<const char*>(found) - from)
                                : available;
        // Once kept_ is full this appends nothing: a line of 10000 bytes keeps 4096.
        kept_.append(from, std::min(take, kKeptLineBytes - kept_.size()));
        length += take;
        // An empty take leaves last alone, so a CR ending one block is still known when the next
        // begins with LF.
        if (take > 0) {
            last = from[take - 1];
        }
        start_ += take;
        if (found != nullptr) {
            ++start_;
            break;
        }
    }
    if (!any) {
        return false;
    }
    if (last == '\r') {
        --length;
        // The CR is in kept_ only if the whole line fitted: 4096 bytes with it give length 4095
        // and a pop, 4097 give 4096 and none.
        if (kept_.size() > length) {
            kept_.pop_back();
        }
    }
    line->text = kept_;
    line->length = length;
    return true;
}

std::string ShownLine(const ReadLine& line) {
    std::string shown(line.text);
    if (line.Cut()) {
        shown += " [cut: " + std::to_string(line.text.size()) + " of " +
                 std::to_string(line.length) + " bytes shown]";
    }
    return shown;
}
