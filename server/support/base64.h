// Base64 (the standard alphabet with "=" padding, no line breaks), as the SMTP
// authentication exchanges use it. Stateless: any thread may call.
#pragma once

#include <cstddef>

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
