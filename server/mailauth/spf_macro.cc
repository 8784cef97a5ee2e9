/*
 * Puts client addresses into one comparable form and turns SPF macro strings into text in two
 * steps. ParseSpfMacroString checks the whole syntax and splits the text into literal and macro
 * pieces; ExpandSpfMacro later walks those pieces, asks a callback for each letter's value and
 * applies the transformers. A syntax error is thus found before a value is asked for. No state is
 * shared: the results leave through arguments and return values.
 */
#include "server/mailauth/spf_macro.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>

#include "common/ascii_case.h"

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }

const char kHex[] = "0123456789ABCDEF";

// toplabel = ( *alphanum ALPHA *alphanum ) / ( 1*alphanum "-" *( alphanum / "-" ) alphanum )
bool IsTopLabel(const std::string& label) {
    if (label.empty()) return false;
    if (!IsAlnum(label.front()) || !IsAlnum(label.back())) return false;
    bool alpha = false;
    bool dash = false;
    for (char c : label) {
        if (c == '-') {
            dash = true;
        } else if (IsAlpha(c)) {
            alpha = true;
        } else if (!IsDigit(c)) {
            return false;
        }
    }
    return alpha || dash;
}

}  // namespace

bool SpfAddress::Parse(const std::string& text, SpfAddress& out) {
    out = SpfAddress();
    if (text.find(':') == std::string::npos) {
        return inet_pton(AF_INET, text.c_str(), out.bytes) == 1;
    }
    // Parsed into a local buffer, so that failing text leaves `out` as the zeroed IPv4 value set
    // above.
    unsigned char bytes[16];
    if (inet_pton(AF_INET6, text.c_str(), bytes) != 1) return false;
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(bytes, kMapped, 12) == 0) {
        std::memcpy(out.bytes, bytes + 12, 4);
        return true;
    }
    out.v6 = true;
    std::memcpy(out.bytes, bytes, 16);
    return true;
}

SpfAddress SpfAddress::FromBytes(const std::string& raw) {
    SpfAddress address;
    // Only a length of exactly 16 makes the address IPv6; the copy below stops at 16 bytes, so
    // longer input cannot overrun the array.
    address.v6 = raw.size() == 16;
    std::memcpy(address.bytes, raw.data(), std::min<std::size_t>(raw.size(), 16));
    return address;
}

bool SpfAddress::InNetwork(const SpfAddress& network, unsigned prefix) const {
    if (v6 != network.v6) return false;
    const unsigned bits = v6 ? 128 : 32;
    // Keeps the comparisons below within the 4 or 16 bytes of the family.
    if (prefix > bits) prefix = bits;
    const unsigned whole = prefix / 8;
    if (std::memcmp(bytes, network.bytes, whole) != 0) return false;
    const unsigned rest = prefix % 8;
    // Must return here: for a full-length prefix `whole` is already one past the address, and for
    // IPv6 past the array. Prefix 0 also ends here and matches the whole family.
    if (rest == 0) return true;
    // For /20, `whole` is 2 and `rest` is 4, so the mask is 0xF0 and only the upper half of the
    // third byte counts.
    const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (bytes[whole] & mask) == (network.bytes[whole] & mask);
}

std::string SpfAddress::Text() const {
    char buffer[INET6_ADDRSTRLEN];
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, buffer, sizeof buffer);
    return buffer;
}

std::string SpfAddress::DottedForm() const {
    if (!v6) return Text();
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i != 0) out += '.';
        out += kHex[bytes[i] >> 4];
        out += '.';
        out += kHex[bytes[i] & 0x0F];
    }
    return out;
}

std::string SpfAddress::ReverseName() const {
    std::string out;
    if (!v6) {
        for (int i = 3; i >= 0; --i) out += std::to_string(bytes[i]) + '.';
        return out + "in-addr.arpa";
    }
    static const char kLowerHex[] = "0123456789abcdef";
    // Mirrors DottedForm: last byte first, and within a byte the low nibble before the high one.
    for (int i = 15; i >= 0; --i) {
        out += kLowerHex[bytes[i] & 0x0F];
        out += '.';
        out += kLowerHex[bytes[i] >> 4];
        out += '.';
    }
    return out + "ip6.arpa";
}

bool ParseSpfMacroString(const std::string& text, SpfMacroKind kind,
                         std::vector<SpfMacroPiece>& pieces, std::string& error) {
    pieces.clear();
    const bool explain = kind == SpfMacroKind::Explanation;
    // Joins neighbouring literals into one piece ("a%%b" becomes "a%b"), so the ending check after
    // the loop sees the whole trailing literal.
    auto addLiteral = [&](const std::string& literal) {
        if (pieces.empty() || !pieces.back().literal) pieces.emplace_back();
        pieces.back().text += literal;
    };
    bool endsInMacro = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c != '%') {
            const auto byte = static_cast<unsigned char>(c);
            if (byte > 0x7E || byte < 0x20 || (byte == 0x20 && !explain)) {
                error = "character not allowed in a macro string";
                return false;
            }
            addLiteral(std::string(1, c));
            endsInMacro = false;
            ++i;
            continue;
        }
        if (i + 1 >= text.size()) {
            error = "'%' at the end of a macro string";
            return false;
        }
        const char next = text[i + 1];
        // These escapes become literal text but count as macros for the ending rule. "%_" gives a
        // blank even in the kinds that refuse a raw one.
        if (next == '%' || next == '_' || next == '-') {
            addLiteral(next == '%' ? "%" : next == '_' ? " " : "%20");
            endsInMacro = true;
            i += 2;
            continue;
        }
        if (next != '{') {
            error = std::string("'%") + next + "' is not a macro";
            return false;
        }
        std::size_t at = i + 2;
        if (at >= text.size()) {
            error = "unterminated macro";
            return false;
        }
        SpfMacroPiece piece;
        piece.literal = false;
        const char letter = LowerAscii(text[at]);
        const bool allowed = std::strchr("slodiphv", letter) != nullptr ||
                             (explain && std::strchr("crt", letter) != nullptr);
        // strchr also finds the terminating NUL, so a NUL byte in the text would look allowed
        // without these tests.
        if (letter == 0 || !IsAlpha(text[at]) || !allowed) {
            error = std::string("macro letter '") + text[at] + "' not allowed here";
            return false;
        }
        piece.letter = letter;
        piece.escape = text[at] >= 'A' && text[at] <= 'Z';
        ++at;
        std::size_t digitsStart = at;
        while (at < text.size() && IsDigit(text[at])) ++at;
        if (at > digitsStart) {
            const std::string digits = text.substr(digitsStart, at - digitsStart);
            // The length is tested first, so stoul sees at most three digits. Zero is refused
            // because 0 in `digits` means that all parts are kept.
            if (digits.size() > 3 || std::stoul(digits) == 0) {
                error = "macro transformer " + digits + " out of range";
                return false;
            }
            piece.digits = static_cast<unsigned>(std::stoul(digits));
        }
        if (at < text.size() && LowerAscii(text[at]) == 'r') {
            piece.reverse = true;
            ++at;
        }
        while (at < text.size() && std::strchr(".-+,/_=", text[at]) != nullptr &&
               text[at] != '\0') {
            piece.delimiters += text[at];
            ++at;
        }
        // The order is fixed: letter, digits, "r", delimiters. "%{dr2}" fails here, since "2" is
        // no delimiter.
        if (at >= text.size() || text[at] != '}') {
            error = "malformed macro";
            return false;
        }
        pieces.push_back(std::move(piece));
        endsInMacro = true;
        i = at + 1;
    }
    if (kind != SpfMacroKind::Domain || endsInMacro) return true;
    // domain-end = "." toplabel [ "." ]
    std::string literal = pieces.empty() || !pieces.back().literal ? "" : pieces.back().text;
    // One final dot may follow the top label: "example.com." is checked as "com". A literal
    // without a dot before its last label, or an empty Domain string, is refused.
    if (!literal.empty() && literal.back() == '.') literal.pop_back();
    const std::size_t dot = literal.rfind('.');
    if (dot == std::string::npos || !IsTopLabel(literal.substr(dot + 1))) {
        error = "domain does not end in a valid top label";
        return false;
    }
    return true;
}

bool ExpandSpfMacro(const std::vector<SpfMacroPiece>& pieces,
                    const std::function<bool(char, std::string&)>& value, std::string& out) {
    out.clear();
    for (const SpfMacroPiece& piece : pieces) {
        if (piece.literal) {
            out += piece.text;
            continue;
        }
        std::string raw;
        // On failure `out` keeps what was expanded so far, so a caller must not use it.
        if (!value(piece.letter, raw)) return false;
        const std::string delimiters = piece.delimiters.empty() ? "." : piece.delimiters;
        // Starting with one part makes an empty value expand to an empty string; adjacent
        // delimiters give empty parts, which are kept.
        std::vector<std::string> parts(1);
        for (char c : raw) {
            if (delimiters.find(c) != std::string::npos) {
                parts.emplace_back();
            } else {
                parts.back() += c;
            }
        }
        // Reversal comes before the cut, which keeps the rightmost parts: for "mail.example.com",
        // "%{d2}" gives "example.com" but "%{d2r}" gives "example.mail".
        if (piece.reverse) std::reverse(parts.begin(), parts.end());
        if (piece.digits != 0 && piece.digits < parts.size()) {
            parts.erase(parts.begin(), parts.end() - piece.digits);
        }
        std::string joined;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            // Parts are rejoined with dots whatever split them: "a-b" under "%{l-}" becomes "a.b".
            if (i != 0) joined += '.';
            joined += parts[i];
        }
        // Escaping comes last, so it cannot disturb the split; a blank becomes "%20".
        if (piece.escape) {
            std::string escaped;
            for (char c : joined) {
                if (IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
                    escaped += c;
                } else {
                    const auto byte = static_cast<unsigned char>(c);
                    escaped += '%';
                    escaped += kHex[byte >> 4];
                    escaped += kHex[byte & 0x0F];
                }
            }
            joined = std::move(escaped);
        }
        out += joined;
    }
    return true;
}
