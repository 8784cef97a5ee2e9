#include "server/log/log_value.h"

#include <cstring>

std::string LogValue(const char* text) {
    std::string value;
    if (text == nullptr) return value;
    value.reserve(std::strlen(text));
    for (const char* p = text; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        value += c <= 0x20 || c >= 0x7F ? '?' : static_cast<char>(c);
    }
    return value;
}

std::string LogAddress(const char* address) {
    if (address == nullptr || address[0] == '\0' || std::strcmp(address, "<>") == 0) return "<>";
    // Built in place: "<" + value + ">" trips a false -Werror=restrict of GCC 12 at -O3.
    std::string value = LogValue(address);
    value.insert(value.begin(), '<');
    value += '>';
    return value;
}
