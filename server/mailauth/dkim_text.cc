#include "server/mailauth/dkim_text.h"

#include <algorithm>

#include "common/ascii_case.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string DkimRelaxedHeader(std::string_view field, bool withLineEnd) {
    const size_t colon = field.find(':');
    std::string_view name = field.substr(0, colon);
    while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
    std::string out = LowerAscii(name);
    out += ':';
    if (colon != std::string_view::npos) {
        bool blank = false, started = false;
        for (size_t i = colon + 1; i < field.size(); ++i) {
            const char c = field[i];
            if (c == '\r' || c == '\n') continue;  // unfolding
            if (IsBlank(c)) {
                blank = true;
                continue;
            }
            if (blank && started) out += ' ';
            blank = false;
            started = true;
            out += c;
        }
    }
    if (withLineEnd) out += "\r\n";
    return out;
}

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string DkimWithoutSpace(std::string_view text) {
    std::string out;
    for (char c : text)
        if (!IsSpace(c)) out += c;
    return out;
}

std::string_view DkimTrimmed(std::string_view text) {
    while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    return text;
}

std::string DkimParseTags(std::string_view text, std::vector<DkimTag>& tags) {
    tags.clear();
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(';', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view pair = text.substr(at, end - at);
        const size_t pairStart = at;
        at = end + 1;
        if (DkimTrimmed(pair).empty()) {
            if (end == text.size()) break;  // after the last ";"
            return "a tag has no name";
        }
        const size_t equals = pair.find('=');
        const std::string_view name =
            DkimTrimmed(pair.substr(0, equals == std::string_view::npos ? pair.size() : equals));
        bool nameOk = !name.empty() && IsAlpha(name[0]);
        for (char c : name)
            if (!IsAlpha(c) && !(c >= '0' && c <= '9') && c != '_') nameOk = false;
        if (!nameOk) return "a tag has a bad name";
        if (equals == std::string_view::npos) return "tag " + std::string(name) + "= has no \"=\"";
        const std::string_view value = pair.substr(equals + 1);
        for (char c : value) {
            const unsigned char u = static_cast<unsigned char>(c);
            if (!IsSpace(c) && (u < 0x21 || u > 0x7e))
                return "tag " + std::string(name) + "= has a bad value";
        }
        if (DkimFindTag(tags, name) != nullptr)
            return "tag " + std::string(name) + "= appears twice";
        tags.push_back(DkimTag{std::string(name), std::string(DkimTrimmed(value)),
                               pairStart + equals + 1, end});
    }
    return "";
}

const DkimTag* DkimFindTag(const std::vector<DkimTag>& tags, std::string_view name) {
    for (const DkimTag& tag : tags)
        if (tag.name == name) return &tag;
    return nullptr;
}

size_t DkimCommentEnd(std::string_view value, size_t open) {
    int depth = 1;
    size_t i = open + 1;
    for (; i < value.size() && depth > 0; ++i) {
        if (value[i] == '\\')
            ++i;  // a quoted pair: the next byte is text
        else if (value[i] == '(')
            ++depth;
        else if (value[i] == ')')
            --depth;
    }
    return depth > 0 ? std::string_view::npos : i;
}

std::string DkimAddressDomain(std::string_view value) {
    std::string outside;  // the value without quoted strings and comments
    std::string angle;    // what stands between < and >
    int angles = 0;
    bool inAngle = false;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '"') {
            for (++i; i < value.size() && value[i] != '"'; ++i)
                if (value[i] == '\\') ++i;
            if (i >= value.size()) return "";
            (inAngle ? angle : outside) += 'q';  // stands for the quoted text
            continue;
        }
        if (c == '(') {
            const size_t end = DkimCommentEnd(value, i);
            if (end == std::string_view::npos) return "";
            i = end - 1;
            outside += ' ';
            continue;
        }
        if (c == ',' || c == ';' || (c == ':' && !inAngle)) return "";  // a list or a group
        if (c == '<') {
            if (inAngle || ++angles > 1) return "";
            inAngle = true;
            continue;
        }
        if (c == '>') {
            if (!inAngle) return "";
            inAngle = false;
            continue;
        }
        (inAngle ? angle : outside) += c;
    }
    if (inAngle) return "";
    std::string address = angles == 1 ? angle : outside;
    while (!address.empty() && IsSpace(address.back())) address.pop_back();
    const size_t at = address.rfind('@');
    if (at == std::string::npos) return "";
    std::string domain = address.substr(at + 1);
    size_t first = 0;
    while (first < domain.size() && IsSpace(domain[first])) ++first;
    domain.erase(0, first);
    if (domain.empty()) return "";
    for (char c : domain)
        if (IsSpace(c) || c == '@') return "";
    if (angles == 0 && address.substr(0, at).find_first_not_of(" \t\r\n") == std::string::npos)
        return "";
    return LowerAscii(domain);
}

void DkimHeaderReader::Feed(std::string_view data,
                            const std::function<void(std::string_view)>& body) {
    if (tooLarge_ || data.empty()) return;
    if (complete_) {
        body(data);
        return;
    }
    const size_t old = text_.size();
    const size_t take = std::min(data.size(), limit_ + 4 - old);
    text_.append(data.substr(0, take));
    size_t end = std::string::npos, bodyStart = 0;
    if (text_.compare(0, 2, "\r\n") == 0) {  // no header fields at all
        end = 0;
        bodyStart = 2;
    } else {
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
    const std::string tail = text_.substr(bodyStart);
    Split(end);
    if (!tail.empty()) body(tail);
    if (take < data.size()) body(data.substr(take));
}

void DkimHeaderReader::EndOfInput() {
    if (complete_ || tooLarge_) return;
    size_t end = text_.size();
    if (end >= 2 && text_.compare(end - 2, 2, "\r\n") == 0) end -= 2;
    Split(end);
}

// Keeps text_[0, end) and splits it into fields.
void DkimHeaderReader::Split(size_t end) {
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
                fault_ = "the header section starts with a folded line";
                return;
            }
            fields_.back().length = lineEnd - fields_.back().start;
        } else {
            size_t nameEnd = at;
            while (nameEnd < lineEnd && text_[nameEnd] != ':' &&
                   static_cast<unsigned char>(text_[nameEnd]) > 32 &&
                   static_cast<unsigned char>(text_[nameEnd]) < 127)
                ++nameEnd;
            size_t colon = nameEnd;
            while (colon < lineEnd && (text_[colon] == ' ' || text_[colon] == '\t')) ++colon;
            if (nameEnd == at || colon >= lineEnd || text_[colon] != ':') {
                fault_ = "a header line has no colon";
                return;
            }
            fields_.push_back(DkimField{
                LowerAscii(std::string_view(text_).substr(at, nameEnd - at)), at, lineEnd - at});
        }
        at = next;
    }
}
