/*
 * Plain byte loops over zero-terminated text, with no buffer size checked and no state kept
 * between calls. Appending, duplicating and searching backwards first walk to the terminator
 * through StrLen, so their cost grows with the text already there. The two case-blind comparisons
 * share one folding helper. Memory from StrDup comes from malloc, so it must go back through
 * StrFree, not delete.
 */
#include "common/string_routines.h"

#include <cstdlib>

#include "common/ascii_case.h"

namespace {

inline unsigned char Fold(unsigned char c) {
    return static_cast<unsigned char>(LowerAscii(static_cast<char>(c)));
}

}  // namespace

uint32_t ParseDecimal(const char* text) {
    uint32_t value = 0;
    if (text == nullptr) return 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        // Unsigned arithmetic makes overflow a defined wrap: "4294967296" gives 0. "12a" goes 1,
        // 12, then stops.
        value = value * 10u + static_cast<uint32_t>(*text - '0');
    }
    return value;
}

size_t StrLen(const char* text) {
    const char* p = text;
    while (*p != '\0') ++p;
    return static_cast<size_t>(p - text);
}

char* StrCopy(char* destination, const char* source) {
    char* d = destination;
    // The terminator is copied before it is tested. In StrCat a source that is the destination
    // itself would lose its terminator to the first byte copied, and the loop would run on.
    while ((*d++ = *source++) != '\0') {
    }
    return destination;
}

char* StrCopyN(char* destination, const char* source, size_t n) {
    size_t i = 0;
    // Testing n first means a source of n bytes needs no terminator.
    for (; i < n && source[i] != '\0'; ++i) destination[i] = source[i];
    for (; i < n; ++i) destination[i] = '\0';
    return destination;
}

char* StrCat(char* destination, const char* source) {
    StrCopy(destination + StrLen(destination), source);
    return destination;
}

char* StrCatN(char* destination, const char* source, size_t n) {
    char* d = destination + StrLen(destination);
    for (size_t i = 0; i < n && source[i] != '\0'; ++i) *d++ = source[i];
    *d = '\0';
    return destination;
}

int StrCmp(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    // Byte 0xE9 counts as -23, so against "a" (97) the result is -120.
    return static_cast<int>(static_cast<signed char>(*a)) -
           static_cast<int>(static_cast<signed char>(*b));
}

int StrICmp(const char* a, const char* b) {
    for (;; ++a, ++b) {
        const unsigned char fa = Fold(static_cast<unsigned char>(*a));
        const unsigned char fb = Fold(static_cast<unsigned char>(*b));
        // Checking fa alone is enough: if only b has ended, fb is 0 and differs.
        if (fa == 0 || fa != fb) return static_cast<int>(fa) - static_cast<int>(fb);
    }
}

int StrNICmp(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const unsigned char fa = Fold(static_cast<unsigned char>(a[i]));
        const unsigned char fb = Fold(static_cast<unsigned char>(b[i]));
        if (fa == 0 || fa != fb) return static_cast<int>(fa) - static_cast<int>(fb);
    }
    return 0;
}

char* StrDup(const char* text) {
    if (text == nullptr) return nullptr;
    const size_t size = StrLen(text) + 1;
    char* copy = static_cast<char*>(std::malloc(size));
    if (copy == nullptr) return nullptr;
    for (size_t i = 0; i < size; ++i) copy[i] = text[i];
    return copy;
}

void StrFree(char* text) { std::free(text); }

char* StrChr(const char* text, int c) {
    const char wanted = static_cast<char>(c);
    for (;; ++text) {
        if (*text == wanted) return const_cast<char*>(text);
        if (*text == '\0') return nullptr;
    }
}

char* StrRChr(const char* text, int c) {
    const char wanted = static_cast<char>(c);
    const char* p = text + StrLen(text);
    for (;; --p) {
        // Tested before the start check, so the first byte is examined and p never moves below
        // text.
        if (*p == wanted) return const_cast<char*>(p);
        if (p == text) return nullptr;
    }
}

char* StrStr(const char* text, const char* pattern) {
    if (*pattern == '\0') return const_cast<char*>(text);
    for (; *text != '\0'; ++text) {
        // The text's terminator cannot match a nonzero pattern byte, so the scan stays inside the
        // text.
        size_t i = 0;
        while (pattern[i] != '\0' && text[i] == pattern[i]) ++i;
        if (pattern[i] == '\0') return const_cast<char*>(text);
    }
    return nullptr;
}
