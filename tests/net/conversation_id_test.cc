// Conversation ids: the letter and 8 upper-case hex digits, never the same twice in a run.
#include "server/net/conversation_id.h"

#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(ConversationId, LetterAndEightUpperCaseHexDigits) {
    const std::regex form("[SP][0-9A-F]{8}");
    char id[kConversationIdSize];
    NewConversationId('S', id);
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    NewConversationId('P', id);
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    EXPECT_EQ(id[0], 'P');
}

TEST(ConversationId, ConsecutiveConversationsNeverShareAnId) {
    std::set<std::string> seen;
    char id[kConversationIdSize];
    // Across the wrap of the 32-bit count too.
    for (uint32_t count = 0xFFFFF000u; count != 0x00001000u; ++count) {
        FormatConversationId('S', 0x12345678u, count, id);
        ASSERT_TRUE(seen.insert(id).second) << id;
    }
    std::set<std::string> run;
    for (int i = 0; i < 1000; ++i) {
        NewConversationId('S', id);
        ASSERT_TRUE(run.insert(id).second) << id;
    }
}

}  // namespace
