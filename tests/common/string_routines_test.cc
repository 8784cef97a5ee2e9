/*
 * Pins down the number, comparison, copy, append, search and duplication routines for C strings at
 * their edges: null and empty input, limits shorter or longer than the text, and bytes above 127.
 * Buffers are filled with '#' beforehand where it matters, so a byte written too far shows up.
 */
#include "common/string_routines.h"

#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(ParseDecimal, ReadsLeadingDigitsOnlyAndWraps) {
    struct Case {
        const char* text;
        uint32_t want;
    } const cases[] = {
        {nullptr, 0},
        {"", 0},
        {" 1", 0},  // nothing is skipped
        {"+1", 0},
        {"-1", 0},
        {"x1", 0},
        {"007abc", 7},
        {"12abc", 12},
        {"25", 25},
        {"4294967295", 4294967295u},
        {"4294967296", 0},   // 2^32 wraps to 0
        {"4294967306", 10},  // 2^32 + 10
        {"1 2", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseDecimal(c.text), c.want) << (c.text ? c.text : "(null)");
    }
}

TEST(StrCompare, FoldsAsciiLettersOnly) {
    EXPECT_EQ(StrICmp("Mail FROM:", "mAIL from:"), 0);
    EXPECT_EQ(StrCmp("abc", "abc"), 0);
    EXPECT_NE(StrCmp("abc", "aBc"), 0);
    // '[' (91) and '{' (123) are 32 apart but are not letters.
    EXPECT_NE(StrICmp("[", "{"), 0);
    // Latin-1 capital and small A with diaeresis: no code page folding.
    EXPECT_NE(StrICmp("\xC4", "\xE4"), 0);
    EXPECT_NE(StrICmp("ab", "abc"), 0);
    EXPECT_NE(StrICmp("abc", "ab"), 0);
    // StrICmp takes bytes unsigned, StrCmp signed.
    EXPECT_GT(StrICmp("\x80", "a"), 0);
    // The byte 0x80 is 128 when unsigned, above 'a' (97), but -128 when signed, below it. The
    // order of such texts therefore depends on which routine compares them.
    EXPECT_LT(StrCmp("\x80", "a"), 0);
}

TEST(StrCompare, BoundedComparisonMatchesPrefixes) {
    struct Case {
        const char* a;
        const char* b;
        size_t n;
        bool equal;
    } const cases[] = {
        {"MAIL FROM:", "mail from:<bob@x>", 10, true},  // command word against a longer line
        {"MAIL FROM:", "mail from <bob@x>", 10, false},
        {"RCPT TO:", "rcpt", 8, false},  // line shorter than the word
        {"ab", "AB", 5, true},           // both end before n
        {"abc", "abd", 2, true},
        {"abc", "abd", 3, false},
        {"Q", "quit", 1, true},
    };
    // In the second row the first nine characters match and the tenth, ':' against a space,
    // decides. In the "rcpt" row the shorter text ends at the fifth character, which counts as a
    // difference because n is not yet used up.
    for (const Case& c : cases) {
        EXPECT_EQ(StrNICmp(c.a, c.b, c.n) == 0, c.equal) << c.a << " / " << c.b << " / " << c.n;
    }
}

TEST(StrCopy, BoundedCopyPadsAndMayLeaveNoTerminator) {
    char d[8];

    std::memset(d, '#', sizeof d);
    EXPECT_EQ(StrCopyN(d, "ab", 5), d);
    // With n = 5 the two letters are followed by three zeros, and the sixth byte keeps its '#'.
    // The explicit length is needed because the expected text contains NULs.
    EXPECT_EQ(std::string(d, 6), std::string("ab\0\0\0#", 6));  // zero padded, nothing beyond n

    std::memset(d, '#', sizeof d);
    StrCopyN(d, "abcd", 4);  // source as long as n: no terminator
    EXPECT_EQ(std::string(d, 5), "abcd#");

    std::memset(d, '#', sizeof d);
    StrCopyN(d, "abcdef", 3);
    EXPECT_EQ(std::string(d, 4), "abc#");

    std::memset(d, '#', sizeof d);
    StrCopyN(d, "abc", 0);
    // A limit of 0 writes nothing, not even a terminator.
    EXPECT_EQ(d[0], '#');

    std::memset(d, '#', sizeof d);
    EXPECT_EQ(StrCopy(d, "xy"), d);
    EXPECT_EQ(std::string(d, 4), std::string("xy\0#", 4));
}

TEST(StrCat, BoundedAppendAlwaysTerminates) {
    struct Case {
        const char* source;
        size_t n;
        const char* want;
    } const cases[] = {
        {"cdef", 0, "ab"},
        {"cdef", 2, "abcd"},
        {"cd", 5, "abcd"},
    };
    for (const Case& c : cases) {
        char d[16];
        std::memset(d, '#', sizeof d);
        // Three bytes, so that the NUL after "ab" is copied too; the append looks for it to find
        // where to start.
        std::memcpy(d, "ab", 3);
        EXPECT_EQ(StrCatN(d, c.source, c.n), d);
        EXPECT_STREQ(d, c.want) << c.n;
        // Unlike StrCopyN, the append does not pad: with "cd" and n = 5 the NUL goes to index 4
        // and index 5 keeps its '#'.
        EXPECT_EQ(d[std::strlen(c.want) + 1], '#') << "wrote past the terminator";
    }
    char d[16] = "ab";
    // Both calls return the destination, which lets them be nested.
    EXPECT_STREQ(StrCat(StrCat(d, ""), "cd"), "abcd");
    EXPECT_EQ(StrLen(d), 4u);
    EXPECT_EQ(StrLen(""), 0u);
}

TEST(StrSearch, FindsBytesAndPatterns) {
    const char* text = "a.b.c";
    EXPECT_EQ(StrChr(text, '.'), text + 1);
    EXPECT_EQ(StrRChr(text, '.'), text + 3);
    EXPECT_EQ(StrRChr(text, 'a'), text);  // the first byte is looked at too
    // Searching for 0 finds the terminator itself, at index 5 after the five characters.
    EXPECT_EQ(StrChr(text, 0), text + 5);
    EXPECT_EQ(StrRChr(text, 0), text + 5);
    EXPECT_EQ(StrChr(text, 'x'), nullptr);
    EXPECT_EQ(StrRChr("", 'a'), nullptr);
    const char* high = "x\xE4y";
    // The byte is passed as 228, but a plain char holding it may be -28, so both sides must be
    // brought to the same type before comparing.
    EXPECT_EQ(StrChr(high, 0xE4), high + 1);
    EXPECT_EQ(StrRChr(high, 0xE4), high + 1);

    const char* hay = "aaab received: Received:";
    EXPECT_EQ(StrStr(hay, ""), hay);
    // At offset 0 "aa" matches and the third letter fails; the search must resume at offset 1, not
    // after the letters already read.
    EXPECT_EQ(StrStr(hay, "aab"), hay + 1);         // a false start must not skip the match
    // The lower-case word at offset 5 is passed over.
    EXPECT_EQ(StrStr(hay, "Received:"), hay + 15);  // letter case counts
    EXPECT_EQ(StrStr(hay, "received:x"), nullptr);
    EXPECT_EQ(StrStr("", "a"), nullptr);
}

TEST(StrDup, CopiesToTheHeap) {
    EXPECT_EQ(StrDup(nullptr), nullptr);
    const char original[] = "postmaster";
    char* copy = StrDup(original);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, original);
    EXPECT_STREQ(copy, original);
    // The caller owns the copy and gives it back with StrFree, which also accepts null.
    StrFree(copy);
    StrFree(nullptr);
}

}  // namespace
