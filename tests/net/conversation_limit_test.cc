// The time limit of a conversation and its useful-rate exemption, with times and byte
// counts made up by each row (no waiting).
#include "server/net/conversation_limit.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int64_t kSecond = 1000;

struct Step {
    int64_t atMs;
    uint64_t bytes;  // the connection's running total at that time
    bool want;
};

TEST(ConversationLimitTest, GoesOnWithinItsLimitAndPastItOnlyWhileDataFlows) {
    struct Row {
        const char* name;
        uint32_t limitSeconds;
        std::vector<Step> steps;
    };
    // The useful rate is 4096 bytes a minute; the limit is 60 s unless a row says otherwise.
    const Row rows[] = {
        {"within the limit any pace will do",
         60,
         {{10 * kSecond, 0, true}, {59 * kSecond, 5, true}}},
        {"past it a dawdler is ended",
         60,
         {{30 * kSecond, 600, true}, {61 * kSecond, 1200, false}}},
        {"past it a steady sender goes on",
         60,
         {{30 * kSecond, 3000, true}, {61 * kSecond, 6000, true}, {120 * kSecond, 12000, true}}},
        {"a sender that stops is ended within two minutes",
         60,
         {{50 * kSecond, 100000, true},
          {70 * kSecond, 100000, true},
          {100 * kSecond, 100000, true},
          {140 * kSecond, 100000, false}}},
        {"one long transfer between two lines counts in full",
         60,
         {{30 * kSecond, 100, true}, {700 * kSecond, 1000000, true}}},
        {"exactly the useful rate is enough", 60, {{60 * kSecond, 4096, true}}},
        {"a limit of 0 is no limit", 0, {{100000 * kSecond, 0, true}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ConversationLimit limit;
        limit.Start(row.limitSeconds, 0, 0);
        for (const Step& step : row.steps) {
            EXPECT_EQ(limit.MayGoOn(step.bytes, step.atMs), step.want)
                << "at " << step.atMs << " ms with " << step.bytes << " bytes";
        }
    }
}

TEST(ConversationLimitTest, CountsFromTheBytesOfTheConnectionAtItsStart) {
    // The object is reused for every connection of a worker: only this conversation's
    // bytes count, and its clock starts anew.
    ConversationLimit limit;
    limit.Start(60, 0, 0);
    EXPECT_TRUE(limit.MayGoOn(10000000, 50 * kSecond));
    limit.Start(60, 10000000, 1000 * kSecond);
    EXPECT_TRUE(limit.MayGoOn(10000000, 1030 * kSecond));
    EXPECT_FALSE(limit.MayGoOn(10000100, 1061 * kSecond));
}

TEST(ConversationLimitTest, ProgressLimitEndsTalkWithoutMailWhateverItsRate) {
    // 85 bytes a second of idle commands pass the useful rate; only progress (a message
    // taken) holds the progress limit off.
    ConversationLimit limit;
    limit.Start(1800, 0, 0, 300);
    EXPECT_EQ(limit.ProgressLeftMs(0), 300 * kSecond);
    EXPECT_TRUE(limit.MayGoOn(85 * 299, 299 * kSecond));
    EXPECT_EQ(limit.ProgressLeftMs(299 * kSecond), 1 * kSecond);
    EXPECT_EQ(limit.ProgressLeftMs(300 * kSecond), 0);
    limit.Progressed(250 * kSecond);
    EXPECT_EQ(limit.ProgressLeftMs(400 * kSecond), 150 * kSecond);
    EXPECT_EQ(limit.ProgressLeftMs(551 * kSecond), 0);

    // 0 is no progress limit, and a new conversation starts its own clock.
    limit.Start(1800, 0, 1000 * kSecond, 0);
    EXPECT_EQ(limit.ProgressLeftMs(100000 * kSecond), -1);
    limit.Start(1800, 0, 1000 * kSecond, 10);
    EXPECT_EQ(limit.ProgressLeftMs(1005 * kSecond), 5 * kSecond);
}

}  // namespace
