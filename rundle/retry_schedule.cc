/*
 * Keeps an entry's retry schedule in its key/value table: ScheduleRetry writes the attempt count
 * and next time, which IsDue compares with the clock.
 */
#include "rundle/retry_schedule.h"

#include "common/key_value_file.h"

#include "rundle/remote_settings.h"
#include "rundle/retry_state.h"

void ScheduleRetry(KeyValueFile& state, int64_t now, uint32_t interval) {
    const uint32_t attempts = state.GetInt(kStateAttempts) + 1;
    state.SetInt(kStateAttempts, attempts);
    state.SetInt(kStateNext, static_cast<uint32_t>(now + RetryDelay(interval, attempts)));
}

bool IsDue(const KeyValueFile& state, int64_t now) {
    return static_cast<int64_t>(state.GetInt(kStateNext)) <= now;
}

// An entry 500 s old that was held for 200 counts as 300, so it outlives a lifetime of 299.
bool IsExpired(const KeyValueFile& state, int64_t ageSeconds, uint32_t lifetime) {
    return !IsHeld(state) && ageSeconds - static_cast<int64_t>(state.GetInt(kStateHeldSeconds)) >
                                 static_cast<int64_t>(lifetime);
}

bool IsHeld(const KeyValueFile& state) { return state.Get(kStateHeld) != nullptr; }
