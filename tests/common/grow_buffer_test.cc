/*
 * Checks a byte buffer that grows in 512-byte granules and keeps a zero byte after its content.
 * Append returns the number of bytes added, and 0 both for a failure and for nothing to add, so
 * the result alone does not tell these apart. The tests follow the buffer from no storage through
 * growth to Clear, and through failures that must leave it unchanged.
 */
#include "common/grow_buffer.h"

#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <malloc.h>

namespace {

TEST(GrowBuffer, EmptyUntilFirstAppendAndAfterClear) {
    GrowBuffer b;
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(b.Data(), nullptr);
    EXPECT_EQ(b.Length(), 0u);

    EXPECT_EQ(b.Append("x", 1), 1u);
    EXPECT_FALSE(b.IsEmpty());
    EXPECT_STREQ(b.Data(), "x");

    b.Clear();
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(b.Data(), nullptr);
    EXPECT_EQ(b.Length(), 0u);
}

TEST(GrowBuffer, StorageIsWholeGranulesHoldingTheTerminator) {
    GrowBuffer b;
    // 511 bytes and the terminator fill one granule exactly, so the single byte added later needs
    // room for 513 and moves the capacity to 1024.
    const std::string first(511, 'a');
    ASSERT_EQ(b.Append(first.data(), first.size()), 511u);
    EXPECT_EQ(b.Capacity(), 512u);
    EXPECT_EQ(b.Data()[511], '\0');
    // The block must really hold the granule (ASan reports a write beyond it).
    EXPECT_GE(malloc_usable_size(b.Data()), b.Capacity());
    b.Data()[b.Capacity() - 1] = '\0';

    ASSERT_EQ(b.Append("b", 1), 1u);
    EXPECT_EQ(b.Length(), 512u);
    EXPECT_EQ(b.Capacity(), 1024u);
    EXPECT_EQ(b.Data()[512], '\0');
    EXPECT_GE(malloc_usable_size(b.Data()), 1024u);
    b.Data()[1023] = '\0';
    EXPECT_EQ(std::string(b.Data(), 512), first + "b");
}

TEST(GrowBuffer, ManyAppendsKeepContentAndZeroBytes) {
    GrowBuffer b;
    std::string want;
    for (size_t n = 1; n <= 60; ++n) {
        std::string piece(n, static_cast<char>('A' + n % 26));
        piece[n / 2] = '\0';  // zero bytes inside the content are kept and counted
        ASSERT_EQ(b.Append(piece.data(), piece.size()), n);
        want += piece;
        ASSERT_EQ(b.Length(), want.size());
        ASSERT_EQ(b.Data()[b.Length()], '\0');
    }
    EXPECT_EQ(std::string(b.Data(), b.Length()), want);
    // Lengths 1 to 60 add up to 1830 bytes: 1830 / 512 is 3, and one more granule gives 2048. The
    // extra one also covers a length that is a multiple of 512, where the terminator needs a new
    // granule.
    EXPECT_EQ(b.Capacity(), (want.size() / 512 + 1) * 512);
}

TEST(GrowBuffer, NothingToAppendChangesNothing) {
    GrowBuffer fresh;
    EXPECT_EQ(fresh.Append("abc", 0), 0u);
    // A null source counts as nothing to add, even with a length of 3.
    EXPECT_EQ(fresh.Append(nullptr, 3), 0u);
    EXPECT_EQ(fresh.AppendText(nullptr), 0u);
    EXPECT_EQ(fresh.AppendText(""), 0u);
    EXPECT_TRUE(fresh.IsEmpty()) << "a buffer must not hold storage without content";

    GrowBuffer b;
    EXPECT_EQ(b.AppendText("key"), 3u);
    EXPECT_EQ(b.Append(nullptr, 3), 0u);
    EXPECT_EQ(b.AppendText(""), 0u);
    EXPECT_EQ(b.Length(), 3u);
    EXPECT_STREQ(b.Data(), "key");
}

// SIZE_MAX plus the terminator wraps to 0, and SIZE_MAX - 400 wraps when rounded up to a multiple
// of 512. SIZE_MAX / 2 passes both sums but is more than the allocator can supply. An unnoticed
// wrap would give a tiny block for a huge copy.
TEST(GrowBuffer, FailedAppendLeavesContentAsItWas) {
    struct Case {
        const char* name;
        size_t n;
        bool allocates;  // reaches the allocator (which must then fail)
    } const cases[] = {
        {"length overflows", SIZE_MAX, false},
        {"rounded-up size would overflow", SIZE_MAX - 400, false},
        {"allocation fails", SIZE_MAX / 2, true},
    };
    const char source[1] = {'z'};  // never read: the append fails before copying
    for (const Case& c : cases) {
#if defined(__SANITIZE_ADDRESS__)   // gcc
        if (c.allocates) continue;  // ASan aborts on such a request instead of failing it
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)  // clang
        if (c.allocates) continue;
#endif
#endif
        GrowBuffer fresh;
        EXPECT_EQ(fresh.Append(source, c.n), 0u) << c.name;
        EXPECT_TRUE(fresh.IsEmpty()) << c.name;

        GrowBuffer b;
        ASSERT_EQ(b.AppendText("kept"), 4u);
        // The pointer must stay the same too: growth may not release or move the old block before
        // the new one is certain.
        const char* before = b.Data();
        EXPECT_EQ(b.Append(source, c.n), 0u) << c.name;
        EXPECT_EQ(b.Data(), before) << c.name;
        EXPECT_EQ(b.Length(), 4u) << c.name;
        EXPECT_STREQ(b.Data(), "kept") << c.name;
    }
}

}  // namespace
