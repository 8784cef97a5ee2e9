// Dates and times of the mail server: the RFC 822 date-time text of trace fields and the
// postmaster letter, and the whole-second freshness comparison of POP-before-SMTP records.
// Instants are 64-bit counts of 100-nanosecond units since 1 January 1601 (UTC), the
// file-time form. A TimeValue belongs to one thread (it lives on the caller's stack).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/clock.h"

// 100-nanosecond units between 1601-01-01 and 1970-01-01.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;
constexpr uint64_t kFileTimeUnitsPerSecond = 10000000ull;

// The file-time form of seconds (and milliseconds) since 1970, UTC. Times before 1601
// give 0.
uint64_t FileTimeFromUnixSeconds(int64_t unixSeconds);
uint64_t FileTimeFromUnixMilliseconds(int64_t unixMilliseconds);

// True when the whole seconds of `a` exceed the whole seconds of `b` plus `seconds`;
// fractions of a second never count, and equality is false.
bool IsLaterThan(uint64_t a, uint64_t b, uint32_t seconds);

class TimeValue {
  public:
    // Longest text: "Wed, 31 Dec 9999 23:59:59 +1400" is 31 characters.
    static constexpr size_t kTextSize = 48;

    // The instant is set to the current time (UTC).
    TimeValue();
    virtual ~TimeValue();

    // The current local date and time with the offset from UTC in force at that moment
    // (summer time included, so the text names the right instant), e.g.
    // "Sun, 06 Nov 1994 08:49:37 +0900"; UTC itself is "+0000" (RFC 5322 keeps "-0000"
    // for a time whose zone is unknown). Reads the clock itself (the stored instant is not
    // used). The text stays valid until the next Format call on this object.
    const char* FormatLocal();

    // As FormatLocal for a given local time and offset in minutes east of UTC (330 for
    // India, -60 for one hour west). Fields out of range are clamped into the name tables
    // rather than read outside them.
    const char* FormatLocalAt(const platform::LocalTime& local, int offsetMinutesEast);

    uint64_t Instant() const { return instant_; }

  private:
    char text_[kTextSize];
    uint64_t instant_;
};
