// The RFC 822 date text with numeric zones, and the whole-second freshness comparison.
#include "server/support/time_value.h"

#include <cstring>

#include <gtest/gtest.h>

#include "platform/clock.h"

namespace {

platform::LocalTime At(int year, int month, int day, int dayOfWeek, int hour, int minute,
                       int second) {
    platform::LocalTime t;
    t.year = year;
    t.month = month;
    t.day = day;
    t.dayOfWeek = dayOfWeek;
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    t.millisecond = 999;
    return t;
}

TEST(TimeValue, FormatsDateWithStandardOffset) {
    const platform::LocalTime nov6 = At(1994, 11, 6, 0, 8, 49, 37);
    struct Case {
        const char* name;
        platform::LocalTime local;
        int offsetEast;
        const char* want;
    };
    const Case cases[] = {
        {"nine hours east", nov6, 540, "Sun, 06 Nov 1994 08:49:37 +0900"},
        {"UTC is plus zero", nov6, 0, "Sun, 06 Nov 1994 08:49:37 +0000"},
        {"half hour zone", nov6, 330, "Sun, 06 Nov 1994 08:49:37 +0530"},
        {"one hour west", nov6, -60, "Sun, 06 Nov 1994 08:49:37 -0100"},
        {"quarter hour west", nov6, -225, "Sun, 06 Nov 1994 08:49:37 -0345"},
        {"January and Saturday", At(2000, 1, 1, 6, 0, 0, 0), 60, "Sat, 01 Jan 2000 00:00:00 +0100"},
        {"December and Friday", At(2027, 12, 31, 5, 23, 59, 59), -720,
         "Fri, 31 Dec 2027 23:59:59 -1200"},
    };
    for (const Case& c : cases) {
        TimeValue value;
        EXPECT_STREQ(value.FormatLocalAt(c.local, c.offsetEast), c.want) << c.name;
    }
}

TEST(TimeValue, FormatLocalShowsTheCurrentYear) {
    TimeValue value;
    const platform::LocalTime now = platform::GetLocalTime();
    const char* text = value.FormatLocal();
    ASSERT_EQ(std::strlen(text), 31u) << text;
    // The year field; a run across New Year's midnight may see the next year.
    const int year = std::atoi(text + 12);
    EXPECT_TRUE(year == now.year || year == now.year + 1) << text;
}

TEST(IsLaterThan, ComparesWholeSeconds) {
    const uint64_t second = kFileTimeUnitsPerSecond;
    const uint64_t b = FileTimeFromUnixSeconds(1700000000);
    struct Case {
        const char* name;
        uint64_t a;
        uint32_t allowance;
        bool want;
    };
    const Case cases[] = {
        {"exactly the allowance later", b + 1800 * second, 1800, false},
        {"one second more", b + 1801 * second, 1800, true},
        {"fraction past the allowance does not count", b + 1800 * second + second - 1, 1800, false},
        {"zero allowance, same second", b + second - 1, 0, false},
        {"zero allowance, next second", b + second, 0, true},
        {"earlier", b - second, 0, false},
        {"largest allowance", b + second, 0xFFFFFFFFu, false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsLaterThan(c.a, b, c.allowance), c.want) << c.name;
    // A fraction on b's side is dropped too: b at .9 s is still in its own whole second.
    EXPECT_TRUE(IsLaterThan(b + 2 * second, b + second - 1, 1));
}

TEST(TimeValue, InstantIsNowInFileTimeForm) {
    const int64_t before = platform::UnixSeconds();
    TimeValue value;
    const int64_t after = platform::UnixSeconds();
    EXPECT_GE(value.Instant(), FileTimeFromUnixSeconds(before));
    EXPECT_LT(value.Instant(), FileTimeFromUnixSeconds(after + 1));
    // 1970-01-01 in the file-time form (RFC 4122 and the platform documentation agree).
    EXPECT_EQ(FileTimeFromUnixSeconds(0), 116444736000000000ull);
}

}  // namespace
