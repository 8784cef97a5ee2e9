#include "common/base64.h"

#include <cstdint>
#include <cstdlib>

#include "common/string_routines.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The six-bit value of a character of the alphabet, or -1.
int AlphabetValue(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The lenient value: "=" and characters outside the alphabet give 0.
unsigned ValueOf(unsigned char c) {
    const int value = AlphabetValue(c);
    return value < 0 ? 0 : static_cast<unsigned>(value);
}

// Writes the (length + 2) / 3 * 4 characters of the base64 form of `in` to `out`.
void EncodeInto(const unsigned char* in, size_t length, char* out) {
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const uint32_t group = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        *out++ = kAlphabet[(group >> 18) & 63];
        *out++ = kAlphabet[(group >> 12) & 63];
        *out++ = kAlphabet[(group >> 6) & 63];
        *out++ = kAlphabet[group & 63];
    }
    const size_t rest = length - i;
    if (rest > 0) {
        const uint32_t group = (uint32_t{in[i]} << 16) | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
        *out++ = kAlphabet[(group >> 18) & 63];
        *out++ = kAlphabet[(group >> 12) & 63];
        *out++ = rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
        *out++ = '=';
    }
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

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

    // calloc wrote the terminating zero.
    EncodeInto(static_cast<const unsigned char*>(data), length, result);
    return result;
}

std::string Base64String(std::string_view bytes) {
    std::string out((bytes.size() + 2) / 3 * 4, '\0');
    EncodeInto(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
    return out;
}

bool Base64DecodeStrict(std::string_view text, std::string& bytes) {
    bytes.clear();
    unsigned buffer = 0;
    int bits = 0;
    size_t symbols = 0, padding = 0;
    for (char c : text) {
        if (IsSpace(c)) continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        const int value = AlphabetValue(static_cast<unsigned char>(c));
        if (value < 0 || padding > 0) return false;  // nothing but "=" after the first "="
        ++symbols;
        buffer = (buffer << 6) | static_cast<unsigned>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((buffer >> bits) & 0xff);
        }
    }
    if (symbols % 4 == 1 || padding > 2) return false;
    if (padding > 0 && (symbols + padding) % 4 != 0) return false;
    return true;
}

char* Base64Encode(const char* text) {
    if (text == nullptr) return nullptr;
    return Base64EncodeBytes(text, StrLen(text));
}
