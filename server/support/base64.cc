#include "server/support/base64.h"

#include <cstdint>
#include <cstdlib>

#include "common/string_routines.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The six-bit value of a character; "=" and characters outside the alphabet give 0.
unsigned ValueOf(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 0;
}

}  // namespace

char* Base64Decode(char* text, size_t& length) {
    length = 0;
    if (text == nullptr) return nullptr;
    const size_t n = StrLen(text);

    // Output position 3i never passes input position 4i, and a group is read whole before
    // its bytes are written, so decoding in place never overwrites unread input.
    size_t out = 0;
    for (size_t in = 0; in < n; in += 4) {
        const size_t present = n - in < 4 ? n - in : 4;
        unsigned v[4] = {0, 0, 0, 0};
        for (size_t k = 0; k < present; ++k)
            v[k] = ValueOf(static_cast<unsigned char>(text[in + k]));
        const unsigned char bytes[3] = {
            static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4)),
            static_cast<unsigned char>(((v[1] & 15) << 4) | (v[2] >> 2)),
            static_cast<unsigned char>(((v[2] & 3) << 6) | v[3]),
        };
        // A short last group yields only the bytes its characters determine.
        const size_t produce = present == 4 ? 3 : present - 1;
        for (size_t k = 0; k < produce; ++k) text[out++] = static_cast<char>(bytes[k]);
    }
    text[out] = '\0';
    length = out;
    return text;
}

char* Base64Decode(char* text) {
    size_t length;
    return Base64Decode(text, length);
}

char* Base64EncodeBytes(const void* data, size_t length) {
    if (data == nullptr && length != 0) return nullptr;
    if (length > SIZE_MAX / 2) return nullptr;  // the size below would overflow
    const size_t size = (length + 2) / 3 * 4 + 1;
    char* result = static_cast<char*>(std::calloc(size, 1));
    if (result == nullptr) return nullptr;

    const unsigned char* in = static_cast<const unsigned char*>(data);
    size_t out = 0;
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const uint32_t group = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        result[out++] = kAlphabet[(group >> 18) & 63];
        result[out++] = kAlphabet[(group >> 12) & 63];
        result[out++] = kAlphabet[(group >> 6) & 63];
        result[out++] = kAlphabet[group & 63];
    }
    const size_t rest = length - i;
    if (rest > 0) {
        const uint32_t group = (uint32_t{in[i]} << 16) | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
        result[out++] = kAlphabet[(group >> 18) & 63];
        result[out++] = kAlphabet[(group >> 12) & 63];
        result[out++] = rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
        result[out++] = '=';
    }
    result[out] = '\0';
    return result;
}

char* Base64Encode(const char* text) {
    if (text == nullptr) return nullptr;
    return Base64EncodeBytes(text, StrLen(text));
}
