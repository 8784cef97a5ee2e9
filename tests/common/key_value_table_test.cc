/*
 * Exercises a table of text pairs: lookup by key, number conversion, storing, removal and walking
 * in order. Fill loads a table, and the tests that care about order compare Contents with the
 * whole expected list, so position and key spelling are checked along with the values. Together
 * they fix the storage rule: letter case does not tell keys apart, storing a key that exists drops
 * the old entry and appends the new one, and a removal leaves the order of the rest alone.
 */
#include "common/key_value_table.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/table_contents.h"

namespace {

// ASSERT_TRUE needs a void function and on failure leaves only Fill, naming the key it stopped at;
// the calling test itself goes on.
void Fill(KeyValueTable& table, const Entries& entries) {
    for (const auto& [key, value] : entries)
        ASSERT_TRUE(table.Set(key.c_str(), value.c_str())) << key;
}

TEST(KeyValueTable, LookupsIgnoreAsciiCaseExceptFindExact) {
    KeyValueTable t;
    Fill(t, {{"SMTPPORT", "25"}, {"empty", ""}, {"Ä", "x"}});

    EXPECT_STREQ(t.Get("smtpport"), "25");
    // Find gives the place of the stored key, so for the first entry it is the same pointer as
    // First().
    EXPECT_EQ(t.Find("smtpport"), t.First());
    EXPECT_EQ(t.FindExact("smtpport"), nullptr);
    EXPECT_EQ(t.FindExact("SMTPPORT"), t.First());
    ASSERT_NE(t.Get("EMPTY"), nullptr) << "an empty value is a text, not absence";
    EXPECT_STREQ(t.Get("EMPTY"), "");
    EXPECT_EQ(t.Get("ä"), nullptr) << "only A-Z fold";
    EXPECT_EQ(t.Get("SMTP"), nullptr) << "a prefix is not the key";
    EXPECT_EQ(t.Get("SMTPPORTS"), nullptr);
    EXPECT_EQ(t.Get("missing"), nullptr);
    EXPECT_EQ(t.Find(nullptr), nullptr);
}

TEST(KeyValueTable, GetIntReadsLeadingDigits) {
    KeyValueTable t;
    Fill(
        t,
        {{"a", "12abc"}, {"b", " 1"}, {"c", "x7"}, {"d", ""}, {"e", "4294967296"}, {"f", "65536"}});
    // Row e is 2^32 and wraps to 0 in 32 bits, while f, 2^16, shows that the result is not cut to
    // 16 bits. A missing key reads as 0 too, so GetInt alone cannot tell it from a stored zero.
    const std::pair<const char*, uint32_t> cases[] = {
        {"a", 12}, {"b", 0}, {"c", 0}, {"d", 0}, {"e", 0}, {"f", 65536}, {"missing", 0},
    };
    for (const auto& [key, want] : cases) EXPECT_EQ(t.GetInt(key), want) << key;
}

TEST(KeyValueTable, SetMovesAnExistingKeyToTheEndInItsNewCase) {
    KeyValueTable t;
    Fill(t, {{"HOMEDIR", "\\a\\"}, {"SMTPPORT", "25"}, {"ME", "localhost"}});
    ASSERT_TRUE(t.Set("smtpport", "2525"));
    EXPECT_EQ(Contents(t),
              (Entries{{"HOMEDIR", "\\a\\"}, {"ME", "localhost"}, {"smtpport", "2525"}}));
    EXPECT_STREQ(t.Get("SMTPPORT"), "2525");

    // Storing the last key again keeps a single entry.
    ASSERT_TRUE(t.Set("SMTPPORT", ""));
    EXPECT_EQ(Contents(t), (Entries{{"HOMEDIR", "\\a\\"}, {"ME", "localhost"}, {"SMTPPORT", ""}}));
}

TEST(KeyValueTable, SetTakesTextsFromTheTableItself) {
    KeyValueTable t;
    Fill(t, {{"a", "first value"}, {"b", "second"}, {"c", "third"}});
    // Key and value point into the store that the removal rebuilds.
    ASSERT_TRUE(t.Set(t.Find("a"), t.Get("b")));
    // The first Set left the order b, c, a, with a now "second". Storing c again takes it from the
    // middle to the end, which gives b, a, c.
    ASSERT_TRUE(t.Set("c", t.Get("a")));
    EXPECT_EQ(Contents(t), (Entries{{"b", "second"}, {"a", "second"}, {"c", "second"}}));
}

TEST(KeyValueTable, SetRefusesWhatCannotBeStored) {
    KeyValueTable t;
    Fill(t, {{"a", "1"}});
    EXPECT_FALSE(t.Set(nullptr, "v"));
    EXPECT_FALSE(t.Set("k", nullptr));
    EXPECT_FALSE(t.Set("", "v")) << "an empty key would end the table";
    EXPECT_FALSE(t.SetInt(nullptr, 1));
    // A refused call must leave the stored entries as they were.
    EXPECT_EQ(Contents(t), (Entries{{"a", "1"}}));
}

TEST(KeyValueTable, SetIntWritesPlainDecimal) {
    KeyValueTable t;
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "0"}, {7, "7"}, {100, "100"}, {65536, "65536"}, {4294967295u, "4294967295"},
    };
    for (const auto& [number, want] : cases) {
        // Each pass stores under the same key, so the number before it must be replaced, whatever
        // its length.
        ASSERT_TRUE(t.SetInt("n", number));
        EXPECT_STREQ(t.Get("n"), want);
        EXPECT_EQ(t.GetInt("n"), number);
    }
}

TEST(KeyValueTable, RemoveKeepsTheOtherEntriesInOrder) {
    const Entries start{{"one", "1"}, {"two", ""}, {"three", "3 3"}};
    struct Case {
        const char* key;
        Entries want;
    } const cases[] = {
        {"ONE", {{"two", ""}, {"three", "3 3"}}},
        {"Two", {{"one", "1"}, {"three", "3 3"}}},
        {"three", {{"one", "1"}, {"two", ""}}},
    };
    // The keys hit the first, the middle and the last entry, two of them in another letter case.
    // The second Remove must find nothing and change nothing.
    for (const Case& c : cases) {
        KeyValueTable t;
        Fill(t, start);
        EXPECT_TRUE(t.Remove(c.key)) << c.key;
        EXPECT_EQ(Contents(t), c.want) << c.key;
        EXPECT_FALSE(t.Remove(c.key)) << c.key;
        EXPECT_EQ(Contents(t), c.want) << c.key;
    }

    KeyValueTable single;
    Fill(single, {{"only", "x"}});
    EXPECT_TRUE(single.Remove("ONLY"));
    EXPECT_TRUE(single.IsEmpty()) << "an empty table holds no store";
    EXPECT_EQ(single.First(), nullptr);
    EXPECT_FALSE(single.Remove("only"));
    EXPECT_FALSE(single.Remove(nullptr));
}

TEST(KeyValueTable, EmptyValuesIterateLikeOthers) {
    KeyValueTable t;
    EXPECT_TRUE(t.IsEmpty());
    EXPECT_EQ(t.First(), nullptr);
    Fill(t, {{"a", ""}, {"b", ""}, {"c", "x"}, {"d", ""}});
    // Empty values stand next to each other and at the very end: the walk may stop at an empty key
    // only, not at an empty value.
    EXPECT_EQ(Contents(t), (Entries{{"a", ""}, {"b", ""}, {"c", "x"}, {"d", ""}}));
    t.Clear();
    EXPECT_TRUE(t.IsEmpty());
    EXPECT_EQ(t.First(), nullptr);
}

}  // namespace
