// The login throttle with made-up times: the delays, the refusal after the limit, the
// window, other addresses, networks and accounts, and the bounded tables.
#include "server/accounts/login_throttle.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"

#include "accounts_fixture.h"
#include "fixtures/changed_setting.h"

namespace {

constexpr int64_t kSecond = 1000;
const LoginThrottle::Policy kThreeIn60{3, 60};
const LoginThrottle::Policy kThreeIn600{3, 600};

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

// An address in a /24 of its own, for counts that must not meet in a network.
std::string Lone(int i) {
    return "10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".1";
}

TEST(LoginThrottleTest, ManyAddressesGuessingOneAccountShutTheAccountOut) {
    LoginThrottle throttle;
    using Shut = LoginThrottle::Shut;
    // The account limit is twice the address limit: 6 here.
    for (int i = 0; i < 5; ++i) throttle.RecordFailure(Lone(i).c_str(), "bob", kThreeIn60, i);
    EXPECT_EQ(throttle.Check(Lone(50).c_str(), "bob", kThreeIn60, 10), Shut::None);
    throttle.RecordFailure(Lone(5).c_str(), "Bob", kThreeIn60, 20 * kSecond);  // A-Z folded
    EXPECT_EQ(throttle.Check(Lone(50).c_str(), "BOB", kThreeIn60, 21 * kSecond), Shut::Account);
    EXPECT_EQ(throttle.Check("", "bob", kThreeIn60, 21 * kSecond), Shut::Account)
        << "an address that cannot be told still names the account";
    EXPECT_EQ(throttle.Check(Lone(50).c_str(), "carol", kThreeIn60, 21 * kSecond), Shut::None);
    // For one window from the failure that reached the limit, then open again.
    EXPECT_EQ(throttle.Check(Lone(50).c_str(), "bob", kThreeIn60, 79 * kSecond), Shut::Account);
    EXPECT_EQ(throttle.Check(Lone(50).c_str(), "bob", kThreeIn60, 80 * kSecond), Shut::None);
}

TEST(LoginThrottleTest, OneGuessingAddressShutsOutItselfButNotTheAccount) {
    LoginThrottle throttle;
    using Shut = LoginThrottle::Shut;
    for (int i = 0; i < 3; ++i) throttle.RecordFailure("192.0.2.1", "bob", kThreeIn60, i);
    EXPECT_EQ(throttle.Check("192.0.2.1", "bob", kThreeIn60, 5), Shut::Address);
    EXPECT_EQ(throttle.Check("198.51.100.7", "bob", kThreeIn60, 5), Shut::None);
}

TEST(LoginThrottleTest, NeighbouringAddressesShutOutTheirNetwork) {
    using Shut = LoginThrottle::Shut;
    struct Row {
        const char* name;
        std::string (*guesser)(int);
        const char* fresh;      // in the same network, never used before
        const char* neighbour;  // in the next network
    };
    const Row rows[] = {
        {"IPv4 /24", [](int i) { return "192.0.2." + std::to_string(i + 1); }, "192.0.2.250",
         "192.0.3.1"},
        {"IPv6 /64", [](int i) { return "2001:db8:1:2::" + std::to_string(i + 1); },
         "2001:db8:1:2:ffff::1", "2001:db8:1:3::1"},
    };
    for (const Row& row : rows) {
        LoginThrottle throttle;
        // The network limit is three times the address limit: 9 failures, one per address
        // and per user, so that neither of those counts is reached.
        for (int i = 0; i < 9; ++i) {
            EXPECT_EQ(throttle.Check(row.fresh, "x", kThreeIn60, i), Shut::None) << row.name;
            const std::string user = "user" + std::to_string(i);
            throttle.RecordFailure(row.guesser(i).c_str(), user.c_str(), kThreeIn60, i);
        }
        EXPECT_EQ(throttle.Check(row.fresh, "x", kThreeIn60, 10), Shut::Network) << row.name;
        EXPECT_TRUE(throttle.Refused(row.fresh, kThreeIn60, 10)) << row.name;
        EXPECT_EQ(throttle.Check(row.neighbour, "x", kThreeIn60, 10), Shut::None) << row.name;
    }
}

TEST(LoginThrottleTest, NetworkOfAnAddress) {
    const std::pair<const char*, const char*> rows[] = {
        {"192.0.2.77", "192.0.2.0/24"},
        {"::ffff:192.0.2.77", "192.0.2.0/24"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"::1", "::/64"},
        {"", ""},
        {"not-an-address", ""},
        {"192.0.2.1/8", ""},
    };
    for (const auto& row : rows) EXPECT_EQ(LoginThrottle::NetworkOf(row.first), row.second);
}

TEST(LoginThrottleTest, DelayGrowsWithTheAccountCountInItsOwnSteps) {
    LoginThrottle throttle;
    const LoginThrottle::Policy generous{100, 600};
    std::vector<int> got;
    for (int i = 0; i < 8; ++i) {
        got.push_back(throttle.RecordFailure(Lone(i).c_str(), "bob", generous, i));
    }
    EXPECT_EQ(got, (std::vector<int>{500, 500, 1000, 1000, 2000, 2000, 4000, 4000}));
}

TEST(LoginThrottleTest, ShutOutKeysOutlastFloodsOfFreshOnes) {
    // The default table (4,096 keys per count) and 5,000 failures from other addresses,
    // each in a network of its own and for an account of its own.
    LoginThrottle throttle;
    using Shut = LoginThrottle::Shut;
    for (int i = 0; i < 3; ++i) throttle.RecordFailure("192.0.2.1", kThreeIn60, i);
    for (int i = 0; i < 2; ++i) throttle.RecordFailure("192.0.2.2", kThreeIn60, i);
    for (int i = 0; i < 6; ++i) throttle.RecordFailure(nullptr, "bob", kThreeIn60, i);
    for (int i = 0; i < 5000; ++i) {
        const std::string user = "u" + std::to_string(i);
        throttle.RecordFailure(Lone(i).c_str(), user.c_str(), kThreeIn60, 10 + i);
    }
    EXPECT_LE(throttle.AddressCount(), LoginThrottle::kMaxAddresses);
    EXPECT_LE(throttle.AccountCount(), LoginThrottle::kMaxAddresses);
    EXPECT_LE(throttle.NetworkCount(), LoginThrottle::kMaxAddresses);
    EXPECT_EQ(throttle.Check("192.0.2.1", nullptr, kThreeIn60, 6000), Shut::Address);
    EXPECT_EQ(throttle.Check(Lone(9999).c_str(), "bob", kThreeIn60, 6000), Shut::Account);
    // One short of its limit, 192.0.2.2 kept its count too: one more failure shuts it out.
    throttle.RecordFailure("192.0.2.2", kThreeIn60, 6001);
    EXPECT_EQ(throttle.Check("192.0.2.2", nullptr, kThreeIn60, 6002), Shut::Address);
}

TEST(LoginThrottleTest, FullTableDropsSpentThenFewestFailuresThenShutOnlyWhenAllAre) {
    LoginThrottle throttle(3);
    auto fail = [&throttle](int key, int64_t second) {
        throttle.RecordFailure(Lone(key).c_str(), kThreeIn600, second * kSecond);
    };
    auto refused = [&throttle](int key, int64_t second) {
        return throttle.Refused(Lone(key).c_str(), kThreeIn600, second * kSecond);
    };
    for (int second : {1, 2, 3}) fail(1, second);  // shut out until 603
    for (int second : {4, 5}) fail(2, second);     // one short of the limit
    fail(3, 6);                                    // newer, but only one failure
    fail(4, 7);                                    // full: 3 goes, not the older 2
    fail(2, 8);
    EXPECT_TRUE(refused(2, 8)) << "2 kept its count";
    EXPECT_EQ(throttle.AddressCount(), 3u);
    fail(5, 9);  // 4 goes, the only one not shut out
    for (int second : {10, 11}) fail(5, second);
    // Every key shut out (1, 2, 5): the one whose refusal ends first goes.
    fail(6, 12);
    EXPECT_FALSE(refused(1, 13));
    EXPECT_TRUE(refused(2, 13));
    EXPECT_TRUE(refused(5, 13));
    // Entries whose time has run out go before any live one.
    fail(10, 1000);
    fail(11, 1001);
    EXPECT_EQ(throttle.AddressCount(), 2u);
}

// A spray: 60 accounts, 19 guesses each (one short of each account's limit), every guess from
// a network of its own, 13.5 a second. The server's count lets AUTHFAILRATE password checks
// through per minute; the rest are refused before any check. The warning goes out once each
// time the count reaches its limit.
TEST(LoginThrottleTest, SprayAcrossAccountsGetsOnlyTheServersRatePerMinute) {
    struct Row {
        uint32_t perMinute;
        int maxChecks;  // over the 84 s the spray lasts: two minutes begun
        int maxWarnings;
    };
    const Row rows[] = {{30, 60, 2}, {5, 10, 2}, {0, 1140, 0}};
    for (const Row& row : rows) {
        LoginThrottle throttle;
        const LoginThrottle::Policy policy{10, 600, row.perMinute};
        int checks = 0;
        int warnings = 0;
        int attempt = 0;
        for (int guess = 0; guess < 19; ++guess) {
            for (int account = 0; account < 60; ++account, ++attempt) {
                const int64_t nowMs = attempt * 1000 / 13.5;
                const std::string user = "user" + std::to_string(account);
                const std::string address = Lone(attempt);
                if (throttle.Check(address.c_str(), user.c_str(), policy, nowMs) !=
                    LoginThrottle::Shut::None)
                    continue;
                ++checks;
                bool reached = false;
                throttle.RecordFailure(address.c_str(), user.c_str(), policy, nowMs, &reached);
                if (reached) ++warnings;
            }
        }
        EXPECT_LE(checks, row.maxChecks) << row.perMinute;
        EXPECT_GE(checks, row.perMinute == 0 ? 1140 : static_cast<int>(row.perMinute))
            << row.perMinute;
        EXPECT_GE(warnings, row.perMinute == 0 ? 0 : 1) << row.perMinute;
        EXPECT_LE(warnings, row.maxWarnings) << row.perMinute;
    }
}

// The owner of an account keeps logging in, from an address it logged in from before, while
// guessers shut the account (and the server) out for everyone else.
TEST(LoginThrottleTest, AKnownAddressIsNotLockedOutOfItsAccount) {
    using Shut = LoginThrottle::Shut;
    const LoginThrottle::Policy policy{10, 600, 30};
    const char* owner = "198.51.100.9";
    LoginThrottle throttle;
    throttle.RecordSuccess(owner, "Bob", policy, 0);
    // 20 failures for bob from 20 networks: the account limit; then 10 more for others, the
    // server's limit of 30 in a minute.
    for (int i = 0; i < 30; ++i) {
        throttle.RecordFailure(Lone(i).c_str(), i < 20 ? "bob" : "carol", policy, kSecond + i);
    }
    struct Case {
        const char* what;
        const char* address;
        const char* user;
        int64_t atMs;
        Shut want;
    };
    const Case cases[] = {
        {"the owner's address", owner, "BOB", 2 * kSecond, Shut::None},
        {"a new address for bob", "203.0.113.5", "bob", 2 * kSecond, Shut::Account},
        {"a new address for dave", "203.0.113.5", "dave", 2 * kSecond, Shut::Server},
        {"the owner's address for another account", owner, "dave", 2 * kSecond, Shut::Server},
        {"the server's minute over", "203.0.113.5", "dave", 62 * kSecond, Shut::None},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(throttle.Check(c.address, c.user, policy, c.atMs), c.want) << c.what;
    }
    // The owner's address still has its own count: guessing from it is stopped there.
    for (int i = 0; i < 10; ++i) throttle.RecordFailure(owner, "bob", policy, 3 * kSecond);
    EXPECT_EQ(throttle.Check(owner, "bob", policy, 4 * kSecond), Shut::Address);

    // A day after its last login the address is no longer known.
    LoginThrottle later;
    later.RecordSuccess(owner, "bob", policy, 0);
    const int64_t dayMs = 86400 * kSecond;
    for (int i = 0; i < 20; ++i) later.RecordFailure(Lone(i).c_str(), "bob", policy, dayMs + i);
    EXPECT_EQ(later.Check(owner, "bob", policy, dayMs + kSecond), Shut::Account);
    EXPECT_EQ(later.ServerFailures(dayMs + kSecond), 20u);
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
    EXPECT_EQ(AccountRefusedLine("SMTP", "b\"ob"),
              "SMTP logins for user \"b?ob\" refused: too many failures.");
    EXPECT_EQ(ServerRefusedLine("POP3", "bob"),
              "POP3 login for user \"bob\" refused: too many failed logins on the server.");
}

// The login paths as both services call them (LoginAllowed, LoginFailed, LoginSucceeded),
// with the process-wide throttle, the settings and a clock the test moves on, so that a
// window passes without being waited out. The throttle outlives each test: every test
// guesses from addresses and for accounts of its own, and starts a day after the last one
// began, past every window and minute of the throttle's server-wide count.
class LoginPathTest : public AccountsTest {
  protected:
    void SetUp() override {
        AccountsTest::SetUp();
        ASSERT_TRUE(SetSetting("AUTHFAILLIMIT", "3"));
        ASSERT_TRUE(SetSetting("AUTHFAILWINDOW", "45"));
        ASSERT_TRUE(SetSetting("AUTHFAILRATE", ""));  // the throttle's own 30
        static int64_t testsBefore = 0;
        clock_.Advance(++testsBefore * 86400 * kSecond);
    }
    platform::ManualClock clock_;
    platform::ClockOverride inForce_{clock_};
};

TEST_F(LoginPathTest, GuessingIsSlowedThenRefusedOnBothServicesUntilTheWindowHasPassed) {
    const char* guesser = "198.18.1.1";
    std::vector<int> delays;
    for (int i = 0; i < 3; ++i) {
        ASSERT_FALSE(LoginAllowed("SMTP", guesser, "bob").refused) << i;
        const LoginVerdict failed = LoginFailed("SMTP", guesser, "bob");
        EXPECT_EQ(failed.logLine, "SMTP login failed from 198.18.1.1, user \"bob\".");
        delays.push_back(failed.delayMs);
        clock_.Advance(kSecond);
    }
    EXPECT_EQ(delays, (std::vector<int>{500, 1000, 2000}));

    // The right password would no longer be checked for this address, on either service ...
    struct Row {
        const char* service;
        const char* address;
        bool refused;
        std::string line;
    };
    const Row rows[] = {
        {"SMTP", guesser, true, "SMTP login refused from 198.18.1.1, user \"bob\"."},
        {"POP3", guesser, true, "POP3 login refused from 198.18.1.1, user \"bob\"."},
        // ... while another address (in another network) logs in meanwhile.
        {"SMTP", "198.18.2.1", false, ""},
    };
    for (const Row& row : rows) {
        const LoginVerdict verdict = LoginAllowed(row.service, row.address, "bob");
        EXPECT_EQ(verdict.refused, row.refused) << row.service << " " << row.address;
        EXPECT_EQ(verdict.logLine, row.line);
        EXPECT_EQ(verdict.delayMs, row.refused ? LoginThrottle::kMaxDelayMs : 0);
    }

    // One window (45 s) from the failure that reached the limit, then open again.
    clock_.Advance(45 * kSecond - kSecond - 1);
    EXPECT_TRUE(LoginAllowed("SMTP", guesser, "bob").refused);
    clock_.Advance(1);
    EXPECT_FALSE(LoginAllowed("SMTP", guesser, "bob").refused);
    EXPECT_FALSE(LoginAllowed("POP3", guesser, "bob").refused);
}

TEST_F(LoginPathTest, ServersCountSparesAKnownAddressUntilItsMinuteIsOver) {
    ASSERT_TRUE(SetSetting("AUTHFAILWINDOW", "300"));
    ASSERT_TRUE(SetSetting("AUTHFAILRATE", "5"));
    const char* owner = "198.18.10.1";
    LoginSucceeded(owner, "dora");
    for (int n = 0; n < 5; ++n) {
        const std::string address = "198.18." + std::to_string(11 + n) + ".1";
        const std::string user = "sprayed" + std::to_string(n);
        ASSERT_FALSE(LoginAllowed("SMTP", address.c_str(), user.c_str()).refused) << n;
        LoginFailed("SMTP", address.c_str(), user.c_str());
    }
    EXPECT_EQ(LoginAllowed("POP3", "198.18.20.1", "erin").logLine,
              "POP3 login for user \"erin\" refused: too many failed logins on the server.");
    EXPECT_FALSE(LoginAllowed("SMTP", owner, "dora").refused);
    clock_.Advance(60 * kSecond);
    EXPECT_FALSE(LoginAllowed("POP3", "198.18.20.1", "erin").refused);
}

}  // namespace
