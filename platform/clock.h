// Time as the system sees it: local calendar time, the standard-time zone offset, a
// 32-bit millisecond tick count and thread identities. Thread safe.
#pragma once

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

}  // namespace platform
