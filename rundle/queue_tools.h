// The administrator's queue tools, as `rundle --list`, `--flush`, `--delete`,
// `--delete-from`, `--delete-to`, `--hold` and `--release`: a listing of every queue entry
// with its recipients, their last errors and the next try; a run that tries every entry at
// once, whatever its retry time; the removal of an entry (by id, all, by sender) or of one
// recipient from every entry; and holding entries back from delivery until released.
// Entries are changed only under their EntryLock, so the tools may run while the server
// and other copies of rundle work on the queue. Only on the thread that calls.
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
    bool held = false;      // held by the administrator: not tried until released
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

// The entries an administrator's word names: "ALL" every entry of the index folder (in
// name order); otherwise the one entry whose id is `word` (the name as the log lines write
// it, without ".txt") or whose name is `word` (the older "ID.txt" form). A word that names
// no entry is given back as it stands, for the tool to report. False, with `error`, when
// the index folder cannot be listed.
bool EntriesNamed(const RemoteSettings& settings, const std::string& word,
                  std::vector<std::string>& names, std::string& error);

// What became of the entries a bulk tool went through.
struct BulkOutcome {
    int changed = 0;  // entries deleted, or changed (a recipient removed)
    int busy = 0;     // being delivered (or written) right now: left alone, try again
    int failed = 0;   // could not be changed
};

// Deletes every entry whose envelope sender is `sender` (letter case ignored; "" or "<>"
// for the null sender, that is, bounces). False when the queue cannot be read.
bool DeleteEntriesFrom(const RemoteSettings& settings, const std::string& sender, SyslogClient& log,
                       BulkOutcome& outcome);

// Removes the recipient `address` (letter case ignored) from every entry, with what its
// retry state says about it; an entry left without recipients is deleted. The other
// recipients of an entry keep it. `changed` counts the entries touched. False when the
// queue cannot be read.
bool DeleteRecipientEverywhere(const RemoteSettings& settings, const std::string& address,
                               SyslogClient& log, BulkOutcome& outcome);

enum class HoldOutcome {
    Changed,    // now held (or released)
    Unchanged,  // it was held (or not held) already
    NoSuchEntry,
    BadName,
    Busy,          // a copy of rundle is delivering it right now
    BeingWritten,  // the server is still writing it
    Failed,        // its retry state cannot be written
};

// Holds entry `name` (`hold`) or releases it. A held entry is listed as held and not
// tried, expired or bounced by any run (--flush included) until released; the time it is
// held does not count against QUEUELIFETIME. A released entry is due at once. Logs the
// change (informational).
HoldOutcome SetEntryHeld(const RemoteSettings& settings, const std::string& name, bool hold,
                         SyslogClient& log);
