/*
 * Builds log values through one byte filter: the three public functions pass their input to
 * AppendValue, which escapes what NeedsEscape picks. Angle brackets are added outside that filter,
 * so a bare bracket in a result is always a delimiter.
 */
#include "server/log/log_value.h"

#include <cstring>

namespace {

bool NeedsEscape(unsigned char c) {
    return c <= 0x20 || c >= 0x7F || c == '=' || c == '<' || c == '>' || c == '"' || c == '\\';
}

void AppendValue(std::string& out, const char* text, size_t length) {
    static const char kHex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (NeedsEscape(c)) {
            // For '=' (0x3D) the high half picks '3' and the low half 'D', which gives \x3D.
            const char escape[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0x0F]};
            out.append(escape, sizeof escape);
        } else {
            out += static_cast<char>(c);
        }
    }
}

}  // namespace

std::string LogValue(const char* text) {
    std::string value;
    if (text == nullptr) return value;
    const size_t length = std::strlen(text);
    value.reserve(length);
    AppendValue(value, text, length);
    return value;
}

std::string LogAddress(const char* address) {
    if (address == nullptr || address[0] == '\0' || std::strcmp(address, "<>") == 0) return "<>";
    std::string value(1, '<');
    AppendValue(value, address, std::strlen(address));
    value += '>';
    return value;
}

std::string LogMessageId(const char* value) {
    if (value == nullptr || value[0] == '\0') return "";
    const size_t length = std::strlen(value);
    // Without both brackets the whole value is escaped, so "<a" comes out as \x3Ca.
    if (length < 2 || value[0] != '<' || value[length - 1] != '>') return LogValue(value);
    std::string id(1, '<');
    AppendValue(id, value + 1, length - 2);
    id += '>';
    return id;
}
