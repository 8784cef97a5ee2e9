// QueueRun: one pass of rundle over the queue. Each entry is taken under its EntryLock,
// so that several copies of rundle may run at once and each message is sent by one copy
// only. For an entry that is due, the recipients of the index are grouped by domain (or
// all go to the relay host) and sent; a delivered recipient leaves the index at once, a
// refused one (5xx) is reported to the sender in one bounce, a deferred one (4xx, time-out,
// no connection) waits for a retry on a doubling schedule kept in the entry's state file.
// An entry older than QUEUELIFETIME bounces what is left. An entry with no recipient left
// is deleted. Only on the thread that made it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "rundle/remote_settings.h"

class KeyValueFile;
class MailHostResolver;
class QueueEntry;
class SyslogClient;

class QueueRun {
  public:
    // `settings` and `log` must outlive the run.
    QueueRun(const RemoteSettings& settings, SyslogClient& log);
    ~QueueRun();
    QueueRun(const QueueRun&) = delete;
    QueueRun& operator=(const QueueRun&) = delete;

    // Works on the entry named like the last component of `firstPath` (the spool path the
    // server passes; null or empty: none) first, then on every other entry of the index
    // folder in name order. Returns false when the index folder cannot be listed.
    bool Run(const char* firstPath);

    // Works on one entry by name: returns true when it was looked at (whatever came of
    // it), false when another copy holds it or it could not be locked.
    bool ProcessEntry(const std::string& name);

  private:
    void Work(QueueEntry& entry);
    bool Resolver();
    void Deliver(const std::string& sender, const QueueEntry& entry, KeyValueFile& recipients,
                 KeyValueFile& state, int64_t now);
    bool Bounce(const std::string& sender, const QueueEntry& entry, KeyValueFile& recipients,
                KeyValueFile& state);

    const RemoteSettings& settings_;
    SyslogClient& log_;
    std::unique_ptr<MailHostResolver> resolver_;
    bool resolverFailed_ = false;
};
