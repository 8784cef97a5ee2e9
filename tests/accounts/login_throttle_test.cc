// The login throttle with made-up times: the delays, the refusal after the limit, the
// window, other addresses, and the bounded table.
#include "server/accounts/login_throttle.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int64_t kSecond = 1000;
const LoginThrottle::Policy kThreeIn60{3, 60};

TEST(LoginThrottleTest, EachFailureWaitsLongerUpToTheCap) {
    LoginThrottle throttle;
    const LoginThrottle::Policy generous{100, 600};
    std::vector<int> got;
    for (int i = 0; i < 6; ++i) got.push_back(throttle.RecordFailure("192.0.2.1", generous, i));
    EXPECT_EQ(got, (std::vector<int>{500, 1000, 2000, 4000, 4000, 4000}));
}

TEST(LoginThrottleTest, LimitShutsOutOneAddressForAWindow) {
    LoginThrottle throttle;
    const char* guesser = "192.0.2.1";
    for (int i = 0; i < 2; ++i) throttle.RecordFailure(guesser, kThreeIn60, i * kSecond);
    EXPECT_FALSE(throttle.Refused(guesser, kThreeIn60, 3 * kSecond)) << "below the limit";
    throttle.RecordFailure(guesser, kThreeIn60, 50 * kSecond);
    EXPECT_TRUE(throttle.Refused(guesser, kThreeIn60, 51 * kSecond));
    EXPECT_FALSE(throttle.Refused("192.0.2.2", kThreeIn60, 51 * kSecond)) << "another address";
    // One window from the failure that reached the limit, not from the first failure.
    EXPECT_TRUE(throttle.Refused(guesser, kThreeIn60, 109 * kSecond));
    EXPECT_FALSE(throttle.Refused(guesser, kThreeIn60, 110 * kSecond));
    // Afterwards the count starts afresh.
    throttle.RecordFailure(guesser, kThreeIn60, 111 * kSecond);
    EXPECT_FALSE(throttle.Refused(guesser, kThreeIn60, 112 * kSecond));
}

TEST(LoginThrottleTest, FailuresSpreadWiderThanTheWindowNeverShutOut) {
    LoginThrottle throttle;
    for (int i = 0; i < 10; ++i) {
        throttle.RecordFailure("192.0.2.1", kThreeIn60, i * 31 * kSecond);
        EXPECT_FALSE(throttle.Refused("192.0.2.1", kThreeIn60, i * 31 * kSecond + 1)) << i;
    }
}

TEST(LoginThrottleTest, LimitZeroSwitchesItOff) {
    LoginThrottle throttle;
    const LoginThrottle::Policy off{0, 600};
    for (int i = 0; i < 20; ++i) EXPECT_EQ(throttle.RecordFailure("192.0.2.1", off, i), 0);
    EXPECT_FALSE(throttle.Refused("192.0.2.1", off, 21));
    EXPECT_EQ(throttle.AddressCount(), 0u);
}

TEST(LoginThrottleTest, TableStaysBoundedAndDropsTheOldestFirst) {
    LoginThrottle throttle(3);
    const LoginThrottle::Policy oneStrike{1, 600};
    for (int i = 1; i <= 3; ++i) {
        throttle.RecordFailure(("192.0.2." + std::to_string(i)).c_str(), oneStrike, i * kSecond);
    }
    throttle.RecordFailure("192.0.2.1", oneStrike, 4 * kSecond);  // .1 is now the newest
    throttle.RecordFailure("192.0.2.9", oneStrike, 5 * kSecond);
    EXPECT_EQ(throttle.AddressCount(), 3u);
    EXPECT_FALSE(throttle.Refused("192.0.2.2", oneStrike, 6 * kSecond)) << "the oldest went";
    EXPECT_TRUE(throttle.Refused("192.0.2.1", oneStrike, 6 * kSecond));
    EXPECT_TRUE(throttle.Refused("192.0.2.9", oneStrike, 6 * kSecond));
    // Entries whose time has run out go before any live one.
    throttle.RecordFailure("192.0.2.10", oneStrike, 1000 * kSecond);
    throttle.RecordFailure("192.0.2.11", oneStrike, 1001 * kSecond);
    EXPECT_EQ(throttle.AddressCount(), 2u);
}

TEST(LoginThrottleTest, FailureLineNamesServiceAddressAndAShownUser) {
    struct Row {
        const char* user;
        std::string want;
    };
    const Row rows[] = {
        {"bob", "SMTP login failed from 192.0.2.1, user \"bob\"."},
        {"", "SMTP login failed from 192.0.2.1, user \"\"."},
        {"a b\"c\x01\xE9", "SMTP login failed from 192.0.2.1, user \"a?b?c??\"."},
        {nullptr, "SMTP login failed from 192.0.2.1, user \"\"."},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(LoginFailureLine("SMTP", "failed", "192.0.2.1", row.user), row.want);
    }
    std::string longUser(200, 'u');
    std::string line = LoginFailureLine("POP3", "refused", "", longUser.c_str());
    EXPECT_EQ(line, "POP3 login refused from unknown, user \"" + std::string(64, 'u') + "\".");
}

}  // namespace
