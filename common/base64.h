// Base64 (RFC 4648: the standard alphabet, "=" padding, no line breaks), one encoder for
// every user, and two decoders for two kinds of input: the lenient one of the SMTP and POP3
// authentication exchanges, which never refuses a client's text, and the strict one of
// DKIM's b=, bh= and p= values, which refuses anything but base64 and white space.
// Stateless: any thread may call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Decodes a NUL-terminated base64 text in place and returns the same pointer (null for
// null). Every whole group of four characters gives three bytes; "=" counts as the value
// 0, so padding yields zero bytes and a decoded text stays NUL-terminated. A character
// outside the alphabet also counts as 0: nothing is skipped or reported. An incomplete
// last group of two or three characters gives the one or two bytes it fully determines; a
// lone last character gives none. A NUL follows the decoded bytes. Never reads past the
// terminating NUL, and the result is never longer than the input.
char* Base64Decode(char* text);

// As Base64Decode, and reports the number of decoded bytes (zero bytes of padding
// included) in `length`, for callers that walk binary fields.
char* Base64Decode(char* text, size_t& length);

// The base64 form of a NUL-terminated text: a new NUL-terminated text owned by the caller,
// to be released with StrFree; null when the text is null or memory is short.
char* Base64Encode(const char* text);

// The base64 form of `length` bytes (which may hold zeros); ownership as Base64Encode.
char* Base64EncodeBytes(const void* data, size_t length);

// The base64 form of `bytes`, as Base64EncodeBytes makes it.
std::string Base64String(std::string_view bytes);

// Decodes `text` into `bytes`: blanks, tabs and line ends anywhere are ignored (as in the
// folded values of a DKIM signature), "=" padding is optional. False for any other byte, a
// character after the padding, more than two "=", or a length no encoder makes.
bool Base64DecodeStrict(std::string_view text, std::string& bytes);
