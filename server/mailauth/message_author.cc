#include "server/mailauth/message_author.h"

#include <algorithm>

#include "common/ascii_case.h"
#include "common/base64.h"

#include "server/mailauth/dkim_text.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A byte that ends a domain in an address: ASCII white space and the specials of RFC 5322
// that may follow an address.
bool EndsDomain(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '<' || c == '>' || c == '(' ||
           c == ')' || c == ',' || c == ';' || c == ':' || c == '"' || c == '\\' || c == '@';
}

// The length of the UTF-8 sequence at `at` when it is a character a client shows as white
// space or not at all (no-break space, soft hyphen, the spaces and joiners of U+2000-U+206F,
// U+180E, U+3000, U+FEFF), else 0. A lone Latin-1 no-break space (0xA0) counts too.
size_t InvisibleAt(std::string_view text, size_t at) {
    auto byte = [&](size_t i) -> unsigned {
        return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
    };
    const unsigned a = byte(at), b = byte(at + 1), c = byte(at + 2);
    if (a == 0xA0) return 1;
    if (a == 0xC2 && (b == 0xA0 || b == 0xAD)) return 2;
    if (a == 0xE1 && b == 0xA0 && c == 0x8E) return 3;
    if (a == 0xE2 && (b == 0x80 || b == 0x81) && c >= 0x80 && c <= 0xBF) return 3;
    if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;
    if (a == 0xEF && b == 0xBB && c == 0xBF) return 3;
    return 0;
}

// What the parts of the header say, gathered as it is read.
struct Reading {
    MessageAuthor author;
    // Keeps the first fault of each kind; a malformed header outranks every other fault.
    void Fault(AuthorFault fault, const std::string& reason) {
        if (author.fault == AuthorFault::None || (fault == AuthorFault::MalformedHeader &&
                                                  author.fault != AuthorFault::MalformedHeader)) {
            author.fault = fault;
            author.reason = reason;
        }
    }
    void Domain(std::string domain) {
        while (!domain.empty() && domain.back() == '.') domain.pop_back();
        domain = LowerAscii(domain);
        if (domain.empty()) return;
        if (std::find(author.domains.begin(), author.domains.end(), domain) == author.domains.end())
            author.domains.push_back(std::move(domain));
    }
};

// The domain that follows the "@" at `at` - 1; returns where it ends. Invisible characters
// end it (a client shows "ceo@bank.test" followed by a space); anything visible after them
// within the same word makes the address unreadable.
size_t TakeDomain(std::string_view text, size_t at, Reading& reading) {
    while (at < text.size() && IsBlank(text[at])) ++at;
    const size_t start = at;
    size_t end = at;
    while (end < text.size() && !EndsDomain(text[end]) && InvisibleAt(text, end) == 0) ++end;
    reading.Domain(std::string(text.substr(start, end - start)));
    if (end == start) reading.Fault(AuthorFault::Unreadable, "a From address has no domain");
    size_t after = end;
    while (after < text.size() && !EndsDomain(text[after])) {
        const size_t invisible = InvisibleAt(text, after);
        if (invisible == 0) {
            reading.Fault(AuthorFault::Unreadable,
                          "a From address has invisible characters in its domain");
            while (after < text.size() && !EndsDomain(text[after])) ++after;
            break;
        }
        after += invisible;
    }
    return after;
}

// Every domain after an "@" in `text`, whatever surrounds it: for the parts of a From
// field that a strict reader cannot place (an unclosed quote or comment, a decoded word).
void TakeEveryDomain(std::string_view text, Reading& reading) {
    for (size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at)) {
        at = TakeDomain(text, at + 1, reading);
    }
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Longer than any encoded word RFC 2047 allows (75 characters): the search for one's end
// stops here, so that a value full of "=?" costs linear time.
constexpr size_t kEncodedWordMax = 256;

// An encoded word "=?charset?Q|B?text?=" at `at`: its length and its decoded bytes; 0 when
// none stands there.
size_t DecodeEncodedWord(std::string_view text, size_t at, std::string& decoded) {
    if (text.compare(at, 2, "=?") != 0) return 0;
    text = text.substr(0, std::min(text.size(), at + kEncodedWordMax));
    const size_t charsetEnd = text.find('?', at + 2);
    if (charsetEnd == std::string_view::npos || charsetEnd + 2 >= text.size() ||
        text[charsetEnd + 2] != '?')
        return 0;
    const char encoding = text[charsetEnd + 1];
    const size_t payload = charsetEnd + 3;
    const size_t end = text.find("?=", payload);
    if (end == std::string_view::npos) return 0;
    const std::string_view coded = text.substr(payload, end - payload);
    decoded.clear();
    if (encoding == 'B' || encoding == 'b') {
        if (!Base64DecodeStrict(coded, decoded)) return 0;
    } else if (encoding == 'Q' || encoding == 'q') {
        for (size_t i = 0; i < coded.size(); ++i) {
            if (coded[i] == '_') {
                decoded += ' ';
            } else if (coded[i] == '=' && i + 2 < coded.size() && HexValue(coded[i + 1]) >= 0 &&
                       HexValue(coded[i + 2]) >= 0) {
                decoded += static_cast<char>(HexValue(coded[i + 1]) * 16 + HexValue(coded[i + 2]));
                i += 2;
            } else {
                decoded += coded[i];
            }
        }
    } else {
        return 0;
    }
    return end + 2 - at;
}

// One From field's value (after the colon, folds included).
void ReadFromValue(std::string_view value, Reading& reading) {
    bool inAngle = false;
    int angles = 0;             // angle addresses in the current address
    bool addressHasAt = false;  // an "@" outside quotes and comments in the current address
    bool addressHasText = false;
    bool anyAddress = false;
    std::string hidden;  // what encoded words of the current address decode to, when it has "@"
    auto endAddress = [&]() {
        if (!hidden.empty() && (angles == 0 || !addressHasAt)) {
            // The encoded word stands where the address would.
            reading.Fault(AuthorFault::EncodedWord, "the From address is in an encoded word");
            TakeEveryDomain(hidden, reading);
        }
        if (addressHasText && !addressHasAt && hidden.empty())
            reading.Fault(AuthorFault::Unreadable, "a From address has no domain");
        anyAddress = anyAddress || addressHasText;
        inAngle = false;
        angles = 0;
        addressHasAt = addressHasText = false;
        hidden.clear();
    };
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '"') {
            size_t close = i + 1;
            while (close < value.size() && value[close] != '"')
                close += value[close] == '\\' ? 2 : 1;
            if (close >= value.size()) {
                reading.Fault(AuthorFault::Unreadable, "the From field has an unbalanced quote");
                TakeEveryDomain(value.substr(i + 1), reading);
                addressHasAt = addressHasText = true;
                break;
            }
            addressHasText = true;
            i = close;
            continue;
        }
        if (c == '(') {
            int depth = 0;
            size_t j = i;
            for (; j < value.size(); ++j) {
                if (value[j] == '\\') {
                    ++j;
                } else if (value[j] == '(') {
                    ++depth;
                } else if (value[j] == ')' && --depth == 0) {
                    break;
                }
            }
            if (j >= value.size()) {
                reading.Fault(AuthorFault::Unreadable, "the From field has an unclosed comment");
                TakeEveryDomain(value.substr(i + 1), reading);
                addressHasAt = addressHasText = true;
                break;
            }
            i = j;
            continue;
        }
        std::string decoded;
        if (const size_t length = DecodeEncodedWord(value, i, decoded); length > 0) {
            if (decoded.find('@') != std::string::npos) {
                hidden += decoded + " ";
                if (inAngle) {  // within the angle address itself
                    reading.Fault(AuthorFault::EncodedWord,
                                  "the From address is in an encoded word");
                    TakeEveryDomain(decoded, reading);
                }
            }
            addressHasText = true;
            i += length - 1;
            continue;
        }
        if (c == ',' && !inAngle) {
            endAddress();
            continue;
        }
        addressHasText = true;
        if (c == '<') {
            if (inAngle || ++angles > 1)
                reading.Fault(AuthorFault::Unreadable, "a From address has two angle addresses");
            inAngle = true;
        } else if (c == '>') {
            if (!inAngle)
                reading.Fault(AuthorFault::Unreadable, "the From field has a stray \">\"");
            inAngle = false;
        } else if ((c == ':' || c == ';') && !inAngle) {
            reading.Fault(AuthorFault::Group, "the From field holds a group");
        } else if (c == '@') {
            addressHasAt = true;
            i = TakeDomain(value, i + 1, reading) - 1;
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            reading.Fault(AuthorFault::Unreadable, "the From field has control characters");
        }
    }
    if (inAngle) reading.Fault(AuthorFault::Unreadable, "a From address has no closing \">\"");
    endAddress();
    if (!anyAddress) reading.Fault(AuthorFault::Unreadable, "the From field is empty");
}

}  // namespace

MessageAuthor ReadMessageAuthor(std::string_view header) {
    Reading reading;
    // The logical fields as a lenient reader splits them: at CR LF, at a bare CR and at a
    // bare LF; a line that starts with a blank continues the field before it.
    std::vector<std::string> fromValues;
    std::string* current = nullptr;  // the value of the From field being read, or null
    bool anyField = false;
    size_t at = 0;
    while (at < header.size()) {
        size_t end = at;
        while (end < header.size() && header[end] != '\r' && header[end] != '\n') ++end;
        size_t next = end;
        if (next < header.size()) {
            if (header.compare(next, 2, "\r\n") == 0) {
                next += 2;
            } else {
                ++next;
                reading.Fault(AuthorFault::MalformedHeader,
                              "a header line ends in a bare CR or LF");
            }
        }
        const std::string_view line = header.substr(at, end - at);
        at = next;
        if (line.empty()) {
            reading.Fault(AuthorFault::MalformedHeader, "a header line is empty");
            current = nullptr;
            continue;
        }
        if (IsBlank(line[0])) {
            if (!anyField)
                reading.Fault(AuthorFault::MalformedHeader,
                              "the header section starts with a folded line");
            if (current != nullptr) current->append(" ").append(line);
            continue;
        }
        const size_t colon = line.find(':');
        std::string_view name = line.substr(0, colon == std::string_view::npos ? 0 : colon);
        while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
        bool named = !name.empty();
        for (char c : name) named = named && static_cast<unsigned char>(c) > 32 && c != 0x7F;
        if (!named) {
            reading.Fault(AuthorFault::MalformedHeader, "a header line has no colon");
            current = nullptr;
            continue;
        }
        anyField = true;
        current = nullptr;
        if (EqualNoCase(name, "from")) {
            fromValues.emplace_back(line.substr(colon + 1));
            current = &fromValues.back();
        }
    }
    if (fromValues.empty()) reading.Fault(AuthorFault::NoFrom, "the message has no From field");
    if (fromValues.size() > 1)
        reading.Fault(AuthorFault::SeveralFrom, "the message has more than one From field");
    for (const std::string& value : fromValues) ReadFromValue(value, reading);
    return reading.author;
}

MessageAuthor HeaderTooLargeAuthor(size_t limit) {
    MessageAuthor author;
    author.fault = AuthorFault::MalformedHeader;
    author.reason = "the header section is larger than " + std::to_string(limit) + " bytes";
    return author;
}
