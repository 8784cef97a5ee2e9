#include "platform/clock.h"

#include <ctime>

#include <unistd.h>

namespace platform {

namespace {

LocalTime FromTm(const struct tm& t, int millisecond) {
    LocalTime result;
    result.year = t.tm_year + 1900;
    result.month = t.tm_mon + 1;
    result.dayOfWeek = t.tm_wday;
    result.day = t.tm_mday;
    result.hour = t.tm_hour;
    result.minute = t.tm_min;
    result.second = t.tm_sec;
    result.millisecond = millisecond;
    result.offsetMinutesEast = static_cast<int>(t.tm_gmtoff / 60);
    return result;
}

struct timespec Now(clockid_t clock) {
    struct timespec now;
    clock_gettime(clock, &now);
    return now;
}

// Offset east of UTC, in seconds, at noon on the given day of the given year.
long OffsetOn(int year, int month) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = 1;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    time_t moment = mktime(&t);
    struct tm local;
    if (moment == static_cast<time_t>(-1) || localtime_r(&moment, &local) == nullptr) return 0;
    return local.tm_gmtoff;
}

}  // namespace

LocalTime GetLocalTime() {
    struct timespec now = Now(CLOCK_REALTIME);
    struct tm t;
    localtime_r(&now.tv_sec, &t);
    return FromTm(t, static_cast<int>(now.tv_nsec / 1000000));
}

LocalTime LocalTimeOf(int64_t unixSeconds) {
    time_t moment = static_cast<time_t>(unixSeconds);
    struct tm t;
    if (localtime_r(&moment, &t) == nullptr) return LocalTime{};
    return FromTm(t, 0);
}

int64_t UnixSeconds() { return static_cast<int64_t>(Now(CLOCK_REALTIME).tv_sec); }

int64_t UnixMilliseconds() {
    struct timespec now = Now(CLOCK_REALTIME);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Summer time moves the clock forward, so of the offsets on 1 January and 1 July the
// smaller is the standard one in either hemisphere (January is summer in the south); a
// zone whose database calls its winter time the exception (Ireland) still gives its
// winter offset, which is what users there call standard time. The global
// `timezone` of tzset is avoided: it describes the zone's latest rule only, and it is not
// safe to read while another thread calls tzset.
int StandardTimeOffsetMinutes() {
    struct timespec now = Now(CLOCK_REALTIME);
    struct tm t;
    localtime_r(&now.tv_sec, &t);
    const int year = t.tm_year + 1900;
    long january = OffsetOn(year, 1);
    long july = OffsetOn(year, 7);
    return static_cast<int>((january < july ? january : july) / 60);
}

uint32_t TickCount() {
    struct timespec now = Now(CLOCK_MONOTONIC);
    uint64_t ms =
        static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

namespace {

class SystemTime final : public Clock {
  public:
    int64_t MonotonicMilliseconds() const override {
        struct timespec now = Now(CLOCK_MONOTONIC);
        return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    }
    int64_t UnixMilliseconds() const override { return platform::UnixMilliseconds(); }
};

const SystemTime kSystemTime;
std::atomic<const Clock*> clockInForce{&kSystemTime};

}  // namespace

const Clock& SystemClock() { return kSystemTime; }

const Clock& CurrentClock() { return *clockInForce.load(); }

int64_t MonotonicMilliseconds() { return CurrentClock().MonotonicMilliseconds(); }

ManualClock::ManualClock(int64_t unixMilliseconds) : unix_(unixMilliseconds) {}

void ManualClock::Advance(int64_t milliseconds) {
    if (milliseconds <= 0) return;
    monotonic_ += milliseconds;
    unix_ += milliseconds;
}

ClockOverride::ClockOverride(const Clock& clock) : earlier_(clockInForce.exchange(&clock)) {}

ClockOverride::~ClockOverride() { clockInForce.store(earlier_); }

uint32_t CurrentThreadId() { return static_cast<uint32_t>(gettid()); }

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

}  // namespace platform
