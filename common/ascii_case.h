// ASCII letter case for the protocol texts of mail: command words, header field names,
// domains, tags. Only the 26 capitals A-Z fold to a-z; every other byte, those of 128 and
// above included, stays itself, whatever the locale. Stateless: thread safe.
#pragma once

#include <string>
#include <string_view>

// `c` with A-Z made a-z.
constexpr char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// `c` with a-z made A-Z.
constexpr char UpperAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c;
}

// The lower-case form of `text`.
std::string LowerAscii(std::string_view text);

// Lowers `text` where it stands.
void LowerAsciiInPlace(std::string& text);

// Raises `text` where it stands.
void UpperAsciiInPlace(std::string& text);

// True when `a` and `b` have the same length and agree with letter case ignored.
bool EqualNoCase(std::string_view a, std::string_view b);
