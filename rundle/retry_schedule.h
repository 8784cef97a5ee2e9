// When a queue entry is tried again, and when it is given up: the doubling schedule of
// RetryDelay kept in the entry's retry state (retry_state.h), and QUEUELIFETIME counted
// from the entry's age without the time an administrator held it. Every time is passed in
// (seconds since 1970, UTC), so the schedule is the same whatever clock asks. Pure.
#pragma once

#include <cstdint>

class KeyValueFile;

// Counts one more failed attempt and sets the next try `interval` doubled per attempt
// after `now` (RetryDelay).
void ScheduleRetry(KeyValueFile& state, int64_t now, uint32_t interval);
// True when the entry may be tried at `now`: no next try set, or one not after `now`.
bool IsDue(const KeyValueFile& state, int64_t now);
// True when an entry `ageSeconds` old has outlived `lifetime` seconds, the time it was
// held not counted; a held entry never expires.
bool IsExpired(const KeyValueFile& state, int64_t ageSeconds, uint32_t lifetime);
// True when the administrator holds the entry (rundle --hold).
bool IsHeld(const KeyValueFile& state);
