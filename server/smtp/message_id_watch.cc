/*
 * Gathers one header field at a time and judges it only when the next line proves not to continue
 * it, or at End, since a folded value may still grow.
 */
#include "server/smtp/message_id_watch.h"

#include "common/string_routines.h"

namespace {

constexpr char kFieldName[] = "message-id:";
constexpr size_t kFieldNameLength = sizeof kFieldName - 1;
constexpr size_t kFieldMax = MessageIdWatch::kValueMax + kFieldNameLength + 16;

}  // namespace

void MessageIdWatch::Reset() {
    inHeader_ = true;
    field_.clear();
    value_.clear();
}

void MessageIdWatch::Judge() {
    // An empty Message-ID leaves value_ empty, so a later one can still be taken.
    if (value_.empty() && field_.size() >= kFieldNameLength &&
        StrNICmp(field_.c_str(), kFieldName, kFieldNameLength) == 0) {
        for (size_t i = kFieldNameLength; i < field_.size() && value_.size() < kValueMax; ++i) {
            const char c = field_[i];
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') value_ += c;
        }
    }
    field_.clear();
}

void MessageIdWatch::Feed(const char* piece, size_t length, bool startsLine, bool endsLine) {
    if (!inHeader_) return;
    if (startsLine) {
        // An empty line counts as no continuation, so the last field is judged before the header
        // section closes.
        const bool continuation = length > 0 && (piece[0] == ' ' || piece[0] == '\t');
        if (!continuation) Judge();
        if (length == 0 && endsLine) {  // the empty line that ends the header section
            inHeader_ = false;
            return;
        }
    }
    const size_t room = field_.size() < kFieldMax ? kFieldMax - field_.size() : 0;
    field_.append(piece, length < room ? length : room);
}

void MessageIdWatch::End() {
    if (inHeader_) Judge();
    inHeader_ = false;
}

// Overwrites field_, so a field that Feed is still gathering would be lost unless End came first.
void MessageIdWatch::AddedFields(const std::string& fields) {
    if (!value_.empty()) return;
    size_t start = 0;
    while (start < fields.size() && value_.empty()) {
        size_t end = fields.find("\r\n", start);
        if (end == std::string::npos) end = fields.size();
        // Continuation lines of an added field are not needed: the server writes each on one.
        field_.assign(fields, start, end - start < kFieldMax ? end - start : kFieldMax);
        Judge();
        // Without a final CR LF, end is the size, and start passes it, which ends the loop.
        start = end + 2;
    }
    field_.clear();
}
