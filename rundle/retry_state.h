// The keys of a queue entry's retry state ("QUEUEDIR" + name + ".state"), a key/value
// table that the delivering copy of rundle writes under the entry's lock and the queue
// tools read. Addresses hold no blanks, so a prefix + address is one key. Pure data.
#pragma once

// Failed delivery rounds so far.
constexpr const char* kStateAttempts = "attempts";
// Seconds since 1970 (UTC) of the next try; absent or past: the entry is due.
constexpr const char* kStateNext = "next";
// + address: refused for good (5xx or expired), the bounce not sent yet; the value is why.
constexpr const char* kStateFailedPrefix = "failed:";
// + address: the host that refused it for good ("HOST[ADDR]:PORT"), for the bounce's
// Remote-MTA; absent when no host was reached.
constexpr const char* kStateRemotePrefix = "remote:";
// + address: the reply or fault of the last temporary failure.
constexpr const char* kStateLastPrefix = "last:";
// Seconds since 1970 (UTC) since when the administrator holds the entry (rundle --hold):
// a held entry is not tried, does not expire and bounces nothing until it is released.
constexpr const char* kStateHeld = "held";
// Seconds the entry has spent held, all holds together: they do not count against
// QUEUELIFETIME.
constexpr const char* kStateHeldSeconds = "heldseconds";
