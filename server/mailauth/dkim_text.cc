/*
 * Stateless text routines over string views: the relaxed form of a header field, a tag list
 * parser, and a scanner that finds the domain of a single address. The parser trims and looks up
 * duplicates with the helpers here, and the address scanner jumps over comments with
 * DkimCommentEnd. Malformed input is reported through the return value: a fault in words from the
 * parser, "" from the address scanner, npos for an open comment.
 */
#include "server/mailauth/dkim_text.h"

#include <algorithm>

#include "common/ascii_case.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// "Subject : a\r\n\t b \r\n" becomes "subject:a b", plus CR LF if asked for. A field without a
// colon is treated as all name and still gets one.
std::string DkimRelaxedHeader(std::string_view field, bool withLineEnd) {
    const size_t colon = field.find(':');
    std::string_view name = field.substr(0, colon);
    while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
    std::string out = LowerAscii(name);
    out += ':';
    if (colon != std::string_view::npos) {
        // A blank is only remembered and written before the next text byte, so trailing blanks
        // vanish; `started` drops those after the colon.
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

// Unlike IsBlank, this includes CR and LF, so folds count as white space.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string DkimWithoutSpace(std::string_view text) {
    std::string out;
    for (char c : text)
        if (!IsSpace(c)) out += c;
    return out;
}

// The result points into the caller's text and is valid only as long as that is.
std::string_view DkimTrimmed(std::string_view text) {
    while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    return text;
}

// On a fault `tags` keeps the tags parsed before it. In "v=1; a=x" the second pair starts at 4
// with its "=" at 2, so its value runs from 7 to 8.
std::string DkimParseTags(std::string_view text, std::vector<DkimTag>& tags) {
    tags.clear();
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(';', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view pair = text.substr(at, end - at);
        const size_t pairStart = at;
        at = end + 1;
        // An empty pair is accepted only at the end: "v=1; " parses, "v=1;;a=x" does not.
        if (DkimTrimmed(pair).empty()) {
            if (end == text.size()) break;  // after the last ";"
            return "a tag has no name";
        }
        // Only the first "=" separates, so base64 padding stays in the value.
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

// The pointer leads into `tags` and dies when the vector is changed.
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
    // For "(a(b)c) d" opened at 0 this is 7. A backslash as the last byte moves `i` past the end
    // with the depth still above 0, giving npos.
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
            // The loop's own increment then lands just past the comment.
            i = end - 1;
            outside += ' ';
            continue;
        }
        // Inside the brackets a colon may belong to an old-style route, as in "<@a:b@c>", where
        // the last "@" gives "c".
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
    // With brackets, the display name outside them is ignored.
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
    // Refuses a bare "@x.org". A quoted local part passes because its "q" stands before the "@".
    if (angles == 0 && address.substr(0, at).find_first_not_of(" \t\r\n") == std::string::npos)
        return "";
    return LowerAscii(domain);
}
