#include "server/support/time_value.h"

#include <cstdio>
#include <cstdlib>

namespace {

const char* const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int Clamp(int value, int low, int high) {
    return value < low ? low : (value > high ? high : value);
}

}  // namespace

uint64_t FileTimeFromUnixMilliseconds(int64_t unixMilliseconds) {
    const int64_t earliest = -static_cast<int64_t>(kFileTimeUnixEpoch / 10000);
    if (unixMilliseconds <= earliest) return 0;
    const int64_t units = unixMilliseconds * 10000;
    return static_cast<uint64_t>(units + static_cast<int64_t>(kFileTimeUnixEpoch));
}

uint64_t FileTimeFromUnixSeconds(int64_t unixSeconds) {
    return FileTimeFromUnixMilliseconds(unixSeconds * 1000);
}

bool IsLaterThan(uint64_t a, uint64_t b, uint32_t seconds) {
    const uint64_t aSeconds = a / kFileTimeUnitsPerSecond;
    const uint64_t bSeconds = b / kFileTimeUnitsPerSecond;
    // Both are below 2^64 / 10^7, so adding a 32-bit count cannot overflow.
    return aSeconds > bSeconds + seconds;
}

TimeValue::TimeValue()
    : text_{}, instant_(FileTimeFromUnixMilliseconds(platform::UnixMilliseconds())) {}

TimeValue::~TimeValue() = default;

const char* TimeValue::FormatLocal() {
    // The offset of the same reading of the clock as the time: a standard-time offset
    // beside a summer-time clock would name an instant an hour off.
    const platform::LocalTime local = platform::GetLocalTime();
    return FormatLocalAt(local, local.offsetMinutesEast);
}

const char* TimeValue::FormatLocalAt(const platform::LocalTime& local, int offsetMinutesEast) {
    // UTC is "+0000": the zone is known (RFC 5322 section 3.3).
    const char sign = offsetMinutesEast >= 0 ? '+' : '-';
    const int magnitude = Clamp(std::abs(offsetMinutesEast), 0, 99 * 60 + 59);
    std::snprintf(text_, sizeof text_, "%s, %02d %s %04d %02d:%02d:%02d %c%02d%02d",
                  kDayNames[Clamp(local.dayOfWeek, 0, 6)], Clamp(local.day, 0, 99),
                  kMonthNames[Clamp(local.month, 1, 12) - 1], Clamp(local.year, 0, 9999),
                  Clamp(local.hour, 0, 99), Clamp(local.minute, 0, 99), Clamp(local.second, 0, 99),
                  sign, magnitude / 60, magnitude % 60);
    return text_;
}
