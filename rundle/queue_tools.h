// The administrator's queue tools, as `rundle --list`, `--flush` and `--delete ENTRY`:
// a listing of every queue entry with its recipients, their last errors and the next try;
// a run that tries every entry at once, whatever its retry time; and the removal of one
// entry. Entries are changed only under their EntryLock, so the tools may run while the
// server and other copies of rundle work on the queue. Only on the thread that calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rundle/remote_settings.h"

class SyslogClient;

struct QueuedRecipient {
    std::string address;
    std::string lastError;  // "" when not tried yet (or never failed)
    bool refused = false;   // refused for good; the bounce to the sender is still due
};

struct QueueListEntry {
    std::string name;
    bool complete = true;    // false: an index without its message (being written or undone)
    int64_t ageSeconds = 0;  // since the message was queued
    int64_t size = -1;       // bytes of the message copy, -1 when unknown
    bool senderKnown = false;
    std::string sender;     // "" for the null sender
    int64_t nextTry = 0;    // seconds since 1970 (UTC); 0: due at the next run
    uint32_t attempts = 0;  // failed rounds so far
    std::vector<QueuedRecipient> recipients;
};

// Reads every entry of the queue in name order, without locking (a listing is a
// snapshot). False, with `error` set, when the index folder cannot be listed; an entry
// whose files vanish while it is read is left out.
bool ReadQueue(const RemoteSettings& settings, std::vector<QueueListEntry>& entries,
               std::string& error);

// The listing as `rundle --list` prints it, as of `now` (seconds since 1970, UTC):
// one line per entry ("name  age 1h05m  1234 bytes  from <sender>"), one indented line
// per recipient with its next try and last error, and a closing count; "Queue is empty."
// when there is nothing. Every text taken from the queue's files is shown as printable
// ASCII (PrintableLine), so the listing holds no control byte but its line ends.
std::string FormatQueueListing(const std::vector<QueueListEntry>& entries, int64_t now);

// "45s", "12m", "3h05m" or "2d04h" for a span of seconds (negative counts as 0).
std::string FormatSpan(int64_t seconds);

// Makes every entry due now (its retry time cleared under its lock; an entry held by a
// running copy is left to that copy) and then runs the queue once as a send round does.
// `made due` counts the entries whose retry time was cleared. False when the queue
// folder cannot be read.
bool FlushQueue(const RemoteSettings& settings, SyslogClient& log, int& madeDue);

enum class DeleteOutcome {
    Deleted,       // the copy, index, state and lock are gone
    NoSuchEntry,   // neither index nor copy exists under that name
    BadName,       // not a queue entry name (separators, "..", too long)
    Busy,          // a copy of rundle is delivering it right now
    BeingWritten,  // the server is still writing it (index without copy, recent)
    Failed,        // the files could not be removed or locked
};

// Removes entry `name` (as `--list` shows it) under its lock; the sender is not told.
// Logs the removal (informational).
DeleteOutcome DeleteQueueEntry(const RemoteSettings& settings, const std::string& name,
                               SyslogClient& log);
