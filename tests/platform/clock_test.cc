/*
 * Checks time zones, process and thread ids, and the replaceable clock. The zone tests share
 * process-wide state: UseZone changes TZ, and the platform functions are asked afterwards, so
 * ZoneTest saves the value it found before each test body and puts it back after it. The clock
 * test nests overrides in scopes and compares addresses to see which clock is in force.
 */
#include "platform/clock.h"

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Sets TZ for one test and puts the old value back.
class ZoneTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Copied into oldZone_ because a later setenv may change the storage that getenv points
        // to.
        const char* old = getenv("TZ");
        hadZone_ = old != nullptr;
        if (hadZone_) oldZone_ = old;
    }
    void TearDown() override {
        if (hadZone_)
            setenv("TZ", oldZone_.c_str(), 1);
        else
            unsetenv("TZ");
        // Without this the C library could go on using the test's zone rules although TZ is
        // already back.
        tzset();
    }
    void UseZone(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }

  private:
    // Kept apart from oldZone_ because an unset TZ and an empty one do not mean the same zone.
    bool hadZone_ = false;
    std::string oldZone_;
};

// POSIX offsets count the time to add to reach UTC, so their sign is the reverse of the result:
// "CET-1" gives 60 and "EST5" gives -300.
TEST_F(ZoneTest, StandardOffsetIgnoresSummerTimeInBothHemispheres) {
    // POSIX zone rules, so the test needs no zone database.
    struct Case {
        const char* zone;
        int want;
    } cases[] = {
        {"UTC0", 0},       {"CET-1CEST,M3.5.0,M10.5.0/3", 60},    {"EST5EDT,M3.2.0,M11.1.0", -300},
        {"IST-5:30", 330}, {"AEST-10AEDT,M10.1.0,M4.1.0/3", 600},  // summer in January
        {"<-03>3", -180},
    };
    for (const Case& c : cases) {
        UseZone(c.zone);
        EXPECT_EQ(platform::StandardTimeOffsetMinutes(), c.want) << c.zone;
    }
}

TEST_F(ZoneTest, LocalTimeOfAMomentInTheZone) {
    const int64_t moment = 1772546709;  // 2026-03-03 14:05:09 UTC, a Tuesday
    UseZone("UTC0");
    platform::LocalTime t = platform::LocalTimeOf(moment);
    EXPECT_EQ(t.year, 2026);
    EXPECT_EQ(t.month, 3);
    EXPECT_EQ(t.day, 3);
    EXPECT_EQ(t.dayOfWeek, 2);
    EXPECT_EQ(t.hour, 14);
    EXPECT_EQ(t.minute, 5);
    EXPECT_EQ(t.second, 9);
    EXPECT_EQ(t.millisecond, 0);

    UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(platform::LocalTimeOf(moment).hour, 15);
    UseZone("AEST-10AEDT,M10.1.0,M4.1.0/3");  // summer time there: +11
    t = platform::LocalTimeOf(moment);
    // 14:05 UTC plus 11 hours is 01:05 on the next day, so the date and the weekday must move on
    // too, to 4 and Wednesday (3, with Sunday as 0).
    EXPECT_EQ(t.day, 4);
    EXPECT_EQ(t.dayOfWeek, 3);
    EXPECT_EQ(t.hour, 1);

    const platform::LocalTime now = platform::GetLocalTime();
    EXPECT_GE(now.year, 2024);
    EXPECT_GE(now.millisecond, 0);
    EXPECT_LE(now.millisecond, 999);
}

// Unlike the standard offset, this one includes summer time: CET gives 60 in January and 120 in
// July. Minutes take the sign of the hours, so "3:45" west is -(3 * 60 + 45) = -225.
TEST_F(ZoneTest, LocalTimeCarriesTheOffsetInForceAtThatMoment) {
    const int64_t winter = 1767268800;  // 2026-01-01 12:00 UTC
    const int64_t summer = 1783080000;  // 2026-07-03 12:00 UTC
    struct Case {
        const char* zone;
        int64_t moment;
        int want;
    } cases[] = {
        {"UTC0", winter, 0},
        {"CET-1CEST,M3.5.0,M10.5.0/3", winter, 60},
        {"CET-1CEST,M3.5.0,M10.5.0/3", summer, 120},
        {"EST5EDT,M3.2.0,M11.1.0", winter, -300},
        {"EST5EDT,M3.2.0,M11.1.0", summer, -240},
        {"IST-5:30", summer, 330},
        {"<-0345>3:45", winter, -225},
    };
    for (const Case& c : cases) {
        UseZone(c.zone);
        EXPECT_EQ(platform::LocalTimeOf(c.moment).offsetMinutesEast, c.want) << c.zone;
    }
}

TEST(ClockTest, ThreadIdsAreKernelIds) {
    EXPECT_EQ(platform::CurrentProcessId(), static_cast<uint32_t>(getpid()));
    // On Linux the main thread's kernel id equals the process id, so this holds only while the
    // test runs on that thread.
    EXPECT_EQ(platform::CurrentThreadId(), static_cast<uint32_t>(getpid()));  // main thread
    uint32_t other = 0;
    std::thread([&] { other = platform::CurrentThreadId(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, platform::CurrentThreadId());
}

// A test's clock stands in for the system's while its override lives, nested ones
// included, and moves only when told, never backwards.
TEST(ClockTest, OverrideTakesThePlaceOfTheSystemClockForItsLife) {
    EXPECT_EQ(&platform::CurrentClock(), &platform::SystemClock());
    platform::ManualClock outer(1000000);
    {
        platform::ClockOverride outerInForce(outer);
        const int64_t start = platform::MonotonicMilliseconds();
        outer.Advance(1500);
        // A negative step is ignored: the wall time ends at 1000000 + 1500 = 1001500, not 5000
        // less.
        outer.Advance(-5000);
        EXPECT_EQ(platform::MonotonicMilliseconds(), start + 1500);
        EXPECT_EQ(platform::CurrentClock().UnixMilliseconds(), 1001500);
        platform::ManualClock inner;
        {
            platform::ClockOverride innerInForce(inner);
            EXPECT_EQ(&platform::CurrentClock(), &inner);
        }
        EXPECT_EQ(&platform::CurrentClock(), &outer);
    }
    EXPECT_EQ(&platform::CurrentClock(), &platform::SystemClock());
    const int64_t unixNow = platform::UnixMilliseconds();
    EXPECT_LE(std::abs(platform::SystemClock().UnixMilliseconds() - unixNow), 60000);
}

}  // namespace
