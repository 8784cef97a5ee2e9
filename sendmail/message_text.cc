#include "sendmail/message_text.h"

#include <cstddef>

#include "common/ascii_case.h"
#include "common/dot_stuffer.h"

namespace {

struct Line {
    size_t start;  // first byte
    size_t end;    // the byte after the text, before CR LF or LF
    size_t next;   // the first byte of the next line
};

// The line that starts at `at` (which is below message.size()).
Line LineAt(const std::string& message, size_t at) {
    size_t lf = message.find('\n', at);
    Line line{at, lf == std::string::npos ? message.size() : lf,
              lf == std::string::npos ? message.size() : lf + 1};
    if (line.end > line.start && message[line.end - 1] == '\r') --line.end;
    return line;
}

// The length of the field name when the line is "name:" + value (printable ASCII other
// than ":" in the name), else 0.
size_t FieldNameLength(const std::string& message, const Line& line) {
    for (size_t i = line.start; i < line.end; ++i) {
        const unsigned char c = static_cast<unsigned char>(message[i]);
        if (c == ':') return i - line.start;
        if (c <= 32 || c >= 127) return 0;
    }
    return 0;
}

bool IsContinuation(const std::string& message, const Line& line) {
    return line.end > line.start && (message[line.start] == ' ' || message[line.start] == '\t');
}

bool SameName(const std::string& message, size_t at, size_t length, const char* name) {
    size_t i = 0;
    for (; i < length && name[i] != 0; ++i) {
        if (LowerAscii(message[at + i]) != name[i]) return false;
    }
    return i == length && name[i] == 0;
}

// One field of the header: its lines [start, next) and the name.
struct Field {
    size_t start;
    size_t next;
    size_t nameLength;
};

// The fields of the header, which ends at the first empty line or the first line that is
// neither a field nor the continuation of one.
std::vector<Field> HeaderFields(const std::string& message) {
    std::vector<Field> fields;
    size_t at = 0;
    while (at < message.size()) {
        const Line line = LineAt(message, at);
        if (!fields.empty() && IsContinuation(message, line)) {
            fields.back().next = line.next;
        } else {
            const size_t nameLength = FieldNameLength(message, line);
            if (nameLength == 0) break;
            fields.push_back(Field{line.start, line.next, nameLength});
        }
        at = line.next;
    }
    return fields;
}

// The value of a field with its folded lines joined (line ends dropped).
std::string FieldValue(const std::string& message, const Field& field) {
    std::string value;
    size_t at = field.start + field.nameLength + 1;
    while (at < field.next) {
        const Line line = LineAt(message, at);
        value.append(message, at, line.end - at);
        value += ' ';
        at = line.next;
    }
    return value;
}

std::string Trimmed(const std::string& text) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && (text[first] == ' ' || text[first] == '\t')) ++first;
    while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t')) --last;
    return text.substr(first, last - first);
}

// Splits an address list (RFC 5322 3.4) into addresses. Outside quotes, comments and angle
// brackets: "," ends an address, ":" ends a group's display name, ";" ends a group. An
// address in angle brackets is taken as it stands there; otherwise the words outside
// comments are.
void AddAddresses(const std::string& list, std::vector<std::string>& out) {
    std::string plain;   // the text outside comments and quotes of the current address
    std::string angled;  // the text inside <...>
    bool sawAngle = false;
    auto finish = [&]() {
        std::string address = Trimmed(sawAngle ? angled : plain);
        if (!address.empty()) out.push_back(address);
        plain.clear();
        angled.clear();
        sawAngle = false;
    };
    int commentDepth = 0;
    bool inQuotes = false;
    bool inAngle = false;
    for (size_t i = 0; i < list.size(); ++i) {
        const char c = list[i];
        if (inQuotes) {
            if (c == '\\' && i + 1 < list.size()) {
                plain += list[++i];
            } else if (c == '"') {
                inQuotes = false;
            } else {
                plain += c;
            }
            continue;
        }
        if (commentDepth > 0) {
            if (c == '\\') {
                ++i;
            } else if (c == '(') {
                ++commentDepth;
            } else if (c == ')') {
                --commentDepth;
            }
            continue;
        }
        if (inAngle) {
            if (c == '>') {
                inAngle = false;
            } else {
                angled += c;
            }
            continue;
        }
        switch (c) {
            case '"':
                inQuotes = true;
                break;
            case '(':
                commentDepth = 1;
                break;
            case '<':
                inAngle = true;
                sawAngle = true;
                angled.clear();
                break;
            case ',':
            case ';':
                finish();
                break;
            case ':':
                // The display name of a group: what came before is no address.
                plain.clear();
                angled.clear();
                sawAngle = false;
                break;
            default:
                plain += c;
                break;
        }
    }
    finish();
}

// True when the message starts with a header (a field line or the empty line that ends
// an empty header).
bool StartsWithHeader(const std::string& message) {
    if (message.empty()) return false;
    const Line first = LineAt(message, 0);
    return first.end == first.start || FieldNameLength(message, first) != 0;
}

}  // namespace

bool ReadMessage(std::FILE* in, bool ignoreDots, std::string& out) {
    out.clear();
    char buffer[65536];
    if (ignoreDots) {
        size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) out.append(buffer, got);
        return std::ferror(in) == 0;
    }
    // Line by line, to stop at a "." line and leave what follows unread.
    size_t lineStart = 0;
    int c = 0;
    while ((c = std::getc(in)) != EOF) {
        out += static_cast<char>(c);
        if (c != '\n') continue;
        const size_t length = out.size() - lineStart;
        const bool dotLine = (length == 2 && out[lineStart] == '.') ||
                             (length == 3 && out[lineStart] == '.' && out[lineStart + 1] == '\r');
        if (dotLine) {
            out.resize(lineStart);
            return true;
        }
        lineStart = out.size();
    }
    if (std::ferror(in) != 0) return false;
    // A "." without a line end at the very end ends the input too.
    const size_t length = out.size() - lineStart;
    if ((length == 1 && out[lineStart] == '.') ||
        (length == 2 && out[lineStart] == '.' && out[lineStart + 1] == '\r')) {
        out.resize(lineStart);
    }
    return true;
}

std::vector<std::string> HeaderRecipients(const std::string& message) {
    std::vector<std::string> recipients;
    for (const Field& field : HeaderFields(message)) {
        if (SameName(message, field.start, field.nameLength, "to") ||
            SameName(message, field.start, field.nameLength, "cc") ||
            SameName(message, field.start, field.nameLength, "bcc")) {
            AddAddresses(FieldValue(message, field), recipients);
        }
    }
    return recipients;
}

std::string WithoutBcc(const std::string& message) {
    std::string kept;
    size_t at = 0;
    for (const Field& field : HeaderFields(message)) {
        kept.append(message, at, field.start - at);
        if (!SameName(message, field.start, field.nameLength, "bcc")) {
            kept.append(message, field.start, field.next - field.start);
        }
        at = field.next;
    }
    kept.append(message, at, std::string::npos);
    return kept;
}

bool HasField(const std::string& message, const char* lowerName) {
    for (const Field& field : HeaderFields(message)) {
        if (SameName(message, field.start, field.nameLength, lowerName)) return true;
    }
    return false;
}

std::string FromField(const std::string& sender, const std::string& fullName) {
    if (fullName.empty()) return "From: " + sender;
    std::string quoted = "\"";
    for (char c : fullName) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte == 127) {
            quoted += ' ';
        } else {
            if (c == '"' || c == '\\') quoted += '\\';
            quoted += c;
        }
    }
    return "From: " + quoted + "\" <" + sender + ">";
}

std::string DataForm(const std::string& message, const std::vector<std::string>& addedFields) {
    std::string data;
    data.reserve(message.size() + message.size() / 32 + 512);
    for (const std::string& field : addedFields) {
        data += field;
        data += "\r\n";
    }
    if (!addedFields.empty()) {
        // A message without a header gets the empty line that ends the new one.
        if (!StartsWithHeader(message)) data += "\r\n";
    }
    DotStuffer stuffer(DotStuffer::LineEnds::LfToCrLf);
    stuffer.Feed(message.data(), message.size(), data);
    stuffer.Finish(data);
    data += ".\r\n";
    return data;
}

bool UsableAddress(const std::string& address) {
    if (address.empty() || address.size() > 256) return false;
    for (char c : address) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte <= 32 || byte == 127 || c == '<' || c == '>') return false;
    }
    return true;
}
