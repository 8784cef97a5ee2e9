// QueueRun: one pass of rundle over the queue. Each entry is taken under its EntryLock,
// so that several copies of rundle may run at once and each message is sent by one copy
// only. For an entry that is due, the recipients of the index are grouped by domain (or
// all go to the relay host) and sent; a delivered recipient leaves the index at once, a
// refused one (5xx) is reported to the sender in one bounce, a deferred one (4xx, time-out,
// no connection) waits for a retry on a doubling schedule kept in the entry's state file.
// An entry older than QUEUELIFETIME bounces what is left. A bounce is stored by the
// server's own delivery (StoreBounce): in a local sender's mailbox, or as a new queue
// entry that the same run works on once the listed entries are done; when it cannot be
// stored, the refused recipients keep their state and the next run tries again. An entry
// with no recipient left is deleted. A destination (domain or relay host) whose hosts kept
// the run waiting past REMOTESMTPTIMEOUT is not tried again in the same run: its later
// entries are deferred at once, so one slow host costs a run one time-out and not one per
// message. Replies are kept in the state and the log as printable text only. Only on the
// thread that made it.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "server/tls/tls_context.h"

#include "rundle/mail_host_resolver.h"
#include "rundle/remote_settings.h"
#include "rundle/remote_transfer.h"

class KeyValueFile;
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
    // folder in name order, then on the bounces queued meanwhile. Returns false when the
    // index folder cannot be listed.
    bool Run(const char* firstPath);

    // Works on one entry by name: returns true when it was looked at (whatever came of
    // it), false when another copy holds it or it could not be locked.
    bool ProcessEntry(const std::string& name);

  private:
    // The steps of one locked entry: read it, then expire, deliver or only bounce, then
    // bounce, remove a finished entry or schedule the next retry, and keep the state.
    void Work(QueueEntry& entry);
    // Loads the index, the retry state and the sender. False when there is nothing to do
    // with the entry now (it is gone, half-written, finished or unreadable; what could be
    // cleaned up has been).
    bool ReadEntry(QueueEntry& entry, bool expired, KeyValueFile& recipients, KeyValueFile& state,
                   std::string& sender);
    // Marks every recipient of an entry past its lifetime refused, with the last reply.
    void ExpireRecipients(const QueueEntry& entry, const KeyValueFile& recipients,
                          KeyValueFile& state);
    // Counts one more attempt and sets the next retry time on the doubling schedule.
    void ScheduleRetry(KeyValueFile& state, int64_t now) const;
    // Writes the retry state, logging a failure.
    void KeepState(const QueueEntry& entry, const KeyValueFile& state);
    // Removes an entry with no recipient left, logging the outcome.
    void RemoveFinished(const QueueEntry& entry);

    bool Resolver();
    void Deliver(const std::string& sender, const QueueEntry& entry, KeyValueFile& recipients,
                 KeyValueFile& state, int64_t now);
    // Where the recipients of `group` (a domain, or the relay host) go: Found with the
    // addresses in `target`; otherwise `why` tells the reason, NotFound for good.
    MailHostResolver::Result FindTarget(const std::string& group, TransferTarget& target,
                                        std::string& why);
    // Applies the outcomes of one group to the index and the state; sets `deferred` when
    // one waits for a retry. True when a recipient was delivered (the index changed).
    bool RecordOutcomes(const std::string& group, const std::vector<RecipientOutcome>& outcomes,
                        KeyValueFile& recipients, KeyValueFile& state, bool& deferred);
    bool Bounce(const std::string& sender, const QueueEntry& entry, KeyValueFile& recipients,
                KeyValueFile& state);

    // The TLS contexts of this run, made on first use; null when one cannot be made (logged
    // once). Mail hosts: any certificate (opportunistic); the relay host: a trusted one.
    const TlsContext* OpportunisticTls();
    const TlsContext* RelayTls();

    const RemoteSettings& settings_;
    SyslogClient& log_;
    std::unique_ptr<MailHostResolver> resolver_;
    bool resolverFailed_ = false;
    std::unique_ptr<TlsContext> opportunisticTls_;
    std::unique_ptr<TlsContext> relayTls_;
    bool opportunisticTlsFailed_ = false;
    bool relayTlsFailed_ = false;
    // Destinations that timed out in this run, not tried again until the next.
    std::set<std::string> timedOutGroups_;
    // The entries this run has worked on, and the bounces it queued that wait for their turn.
    std::set<std::string> worked_;
    std::vector<std::string> queuedBounces_;
};
