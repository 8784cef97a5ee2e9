// Time as the system sees it: local calendar time, the standard-time zone offset, a
// 32-bit millisecond tick count and thread identities; and the Clock that windows, rounds
// and deadlines are measured by, which a test may drive. Thread safe.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

struct LocalTime {
    int year = 0;       // e.g. 2026
    int month = 0;      // 1..12
    int dayOfWeek = 0;  // 0 = Sunday
    int day = 0;        // 1..31
    int hour = 0;       // 0..23
    int minute = 0;
    int second = 0;
    int millisecond = 0;  // 0..999
    // Minutes east of UTC in force at this moment (summer time included): 120 for Central
    // European Summer Time, -300 for US Eastern standard time, 0 for UTC.
    int offsetMinutesEast = 0;
};

// The current local time.
LocalTime GetLocalTime();
// The local time of a moment given in seconds since 1970 (UTC), milliseconds 0.
LocalTime LocalTimeOf(int64_t unixSeconds);
// Seconds since 1970 (UTC), and the same with milliseconds.
int64_t UnixSeconds();
int64_t UnixMilliseconds();

// Minutes east of UTC of the local zone's standard (not daylight-saving) time, the
// smaller of its offsets on 1 January and 1 July of this year:
// 60 for Central European Time, -300 for US Eastern, 330 for India, 0 for UTC.
int StandardTimeOffsetMinutes();

// Milliseconds since an arbitrary start, from a monotonic clock, wrapping at 2^32.
uint32_t TickCount();

// The kernel's identity of the calling thread.
uint32_t CurrentThreadId();
// The process id.
uint32_t CurrentProcessId();

// The time that windows (the login throttle's), rounds (the event loop's timers, which run
// housekeeping) and deadlines (a conversation's line, idle and session limits) are measured
// by, and the calendar time a schedule such as the queue's retry times can be given. The
// program reads it through CurrentClock(), which is the system's clock unless a test has put
// another in its place (ClockOverride), so that a test moves time on instead of waiting.
class Clock {
  public:
    virtual ~Clock() = default;
    // Milliseconds since an arbitrary start; never goes back.
    virtual int64_t MonotonicMilliseconds() const = 0;
    // Milliseconds since 1970 (UTC); may step when the system's time is set.
    virtual int64_t UnixMilliseconds() const = 0;
};

// The system's clocks: CLOCK_MONOTONIC and CLOCK_REALTIME.
const Clock& SystemClock();
// The clock in force: SystemClock() unless a ClockOverride is alive.
const Clock& CurrentClock();
// CurrentClock().MonotonicMilliseconds(): what a window, round or deadline is measured in.
int64_t MonotonicMilliseconds();

// A clock that stands still until told to move, for tests. Both of its times move together.
class ManualClock final : public Clock {
  public:
    // Starts at `unixMilliseconds` (a fixed day in 2026 by default) with the monotonic
    // time at an hour, so that "an hour ago" is still a time after the start.
    explicit ManualClock(int64_t unixMilliseconds = 1'780'000'000'000);
    int64_t MonotonicMilliseconds() const override { return monotonic_.load(); }
    int64_t UnixMilliseconds() const override { return unix_.load(); }
    // Moves both times on by `milliseconds` (not below 0).
    void Advance(int64_t milliseconds);

  private:
    std::atomic<int64_t> monotonic_{3'600'000};
    std::atomic<int64_t> unix_;
};

// Puts `clock` in the place of the clock in force for its own life, then puts the earlier
// one back. For tests: made and ended on one thread, never two alive on different threads;
// `clock` must outlive it.
class ClockOverride {
  public:
    explicit ClockOverride(const Clock& clock);
    ~ClockOverride();
    ClockOverride(const ClockOverride&) = delete;
    ClockOverride& operator=(const ClockOverride&) = delete;

  private:
    const Clock* earlier_;
};

}  // namespace platform
