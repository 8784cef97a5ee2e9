/*
 * Gathers a header section from pieces of any size and records its fields as offsets into the kept
 * text. Feed buffers until the empty line turns up, calls Split once and passes everything later
 * to the body sink. EndOfInput calls Split when no empty line came.
 */
#include "server/mailauth/header_section.h"

#include <algorithm>

#include "common/ascii_case.h"

void HeaderSection::Feed(std::string_view data, const std::function<void(std::string_view)>& body) {
    if (tooLarge_ || data.empty()) return;
    if (complete_) {
        body(data);
        return;
    }
    const size_t old = text_.size();
    // The buffer stays below limit_ + 4 between calls, so this cannot wrap. With a limit of 100,
    // at most 104 bytes are held.
    const size_t take = std::min(data.size(), limit_ + 4 - old);
    text_.append(data.substr(0, take));
    size_t end = std::string::npos, bodyStart = 0;
    if (text_.compare(0, 2, "\r\n") == 0) {  // no header fields at all
        end = 0;
        bodyStart = 2;
    } else {
        // The four-byte mark may straddle two pieces, so the search backs up three bytes: with 50
        // held, it starts at 47.
        const size_t found = text_.find("\r\n\r\n", old >= 3 ? old - 3 : 0);
        if (found != std::string::npos) {
            end = found + 2;
            bodyStart = found + 4;
        }
    }
    if (end == std::string::npos || end > limit_) {
        if (end != std::string::npos || text_.size() >= limit_ + 4) {
            tooLarge_ = true;
            std::string().swap(text_);
        }
        return;
    }
    // Copied before Split cuts the text at `end`; it goes out before the untaken rest of `data`,
    // keeping the body in order.
    const std::string tail = text_.substr(bodyStart);
    Split(end);
    if (!tail.empty()) body(tail);
    if (take < data.size()) body(data.substr(take));
}

void HeaderSection::EndOfInput() {
    if (complete_ || tooLarge_) return;
    size_t end = text_.size();
    if (end >= 2 && text_.compare(end - 2, 2, "\r\n") == 0) end -= 2;
    Split(end);
}

// Keeps text_[0, end) and splits it into fields.
void HeaderSection::Split(size_t end) {
    text_.resize(end);
    complete_ = true;
    size_t at = 0;
    while (at < text_.size()) {
        size_t lineEnd = text_.find("\r\n", at);
        const size_t next = lineEnd == std::string::npos ? text_.size() : lineEnd + 2;
        if (lineEnd == std::string::npos) lineEnd = text_.size();
        const char first = text_[at];
        if (first == ' ' || first == '\t') {
            if (fields_.empty()) {
                // A fault ends the splitting, but complete_ stays true and fields already read
                // remain.
                fault_ = "the header section starts with a folded line";
                return;
            }
            // The length is measured anew from the field's start: "A: b" with the fold " c" grows
            // from 4 to 8, the inner CR LF included.
            fields_.back().length = lineEnd - fields_.back().start;
        } else {
            size_t nameEnd = at;
            while (nameEnd < lineEnd && text_[nameEnd] != ':' &&
                   static_cast<unsigned char>(text_[nameEnd]) > 32 &&
                   static_cast<unsigned char>(text_[nameEnd]) < 127)
                ++nameEnd;
            // Blanks before the colon are allowed and left out of the name: "Subject : x" gives
            // "subject".
            size_t colon = nameEnd;
            while (colon < lineEnd && (text_[colon] == ' ' || text_[colon] == '\t')) ++colon;
            if (nameEnd == at || colon >= lineEnd || text_[colon] != ':') {
                fault_ = "a header line has no colon";
                return;
            }
            fields_.push_back(HeaderField{
                LowerAscii(std::string_view(text_).substr(at, nameEnd - at)), at, lineEnd - at});
        }
        at = next;
    }
}
