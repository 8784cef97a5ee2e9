/*
 * Applies the header's one-byte folds across whole texts, so a text's length never changes.
 */
#include "common/ascii_case.h"

std::string LowerAscii(std::string_view text) {
    std::string lower(text);
    LowerAsciiInPlace(lower);
    return lower;
}

void LowerAsciiInPlace(std::string& text) {
    for (char& c : text) c = LowerAscii(c);
}

void UpperAsciiInPlace(std::string& text) {
    for (char& c : text) c = UpperAscii(c);
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    // The loop indexes both texts by a's size, so unequal lengths must leave first.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}
