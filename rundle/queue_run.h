// QueueRun: one pass of rundle over the queue. Each entry is taken under its EntryLock (an
// flock on its message copy), so that several copies of rundle may run at once and each
// message is sent by one copy only. For an entry that is due, the recipients of the index are
// grouped by destination (their domain, or the relay host for all) and each group becomes a job in
// its destination's line. Worker threads (REMOTECONCURRENCY of them) hold the conversations: each
// takes a destination, opens one conversation and carries the destination's waiting messages over
// it one after another (up to REMOTEMESSAGESPERCONNECTION), and at most REMOTEHOSTCONCURRENCY
// conversations go to one destination at a time (one only until a host of it has taken a
// transaction in this run, so that a dead or slow destination costs one attempt and not one per
// worker). The thread that runs Run reads and locks the entries (at most kMaxOpenEntries at a
// time), and finishes each once its last job is done. A delivered recipient leaves the index at
// once, under the entry's own mutex, before the conversation goes on; a refused one (5xx) is
// reported to the sender in one bounce, a deferred one (4xx, time-out, no connection) waits for a
// retry on a doubling schedule kept in the entry's state file. An entry older than QUEUELIFETIME
// bounces what is left. A bounce is stored by the server's own delivery (StoreBounce), on the
// thread of Run: in a local sender's mailbox, or as a new queue entry that the same run works on
// once the listed entries are done; when it cannot be stored, the refused recipients keep their
// state and the next run tries again. An entry with no recipient left is deleted; the
// deletions are flushed to storage together, at most kRemovalFlushGap after one and at the
// end of the run, not one flush per entry: only a power loss in that gap can bring a
// delivered entry back, and it is then sent again, never lost (what must not be lost, a
// bounce or a rewritten index with recipients still to try, is flushed before anything
// relies on it). A
// destination whose hosts kept the run waiting past REMOTESMTPTIMEOUT is not tried again in
// the same run: its later entries are deferred at once, so one slow host costs a run one
// time-out and not one per message. Replies are kept in the state and the log as
// printable text only. Every line about a message begins with its id (the queue name
// without ".txt"). Run belongs to the thread that made the object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/tls/tls_context.h"
#include "server/dns/dns_resolver.h"
#include "server/dns/mail_route.h"

#include "rundle/destination_lines.h"
#include "rundle/entry_outcomes.h"
#include "rundle/remote_settings.h"
#include "rundle/remote_transfer.h"

class KeyValueFile;
class QueueEntry;
class SyslogClient;

class QueueRun {
  public:
    // The most entries one run holds locked and read at a time (each holds a descriptor).
    static constexpr size_t kMaxOpenEntries = 256;
    // The longest a removed entry waits for the flush of the queue folders while the run
    // goes on (at its end they are flushed at once).
    static constexpr std::chrono::milliseconds kRemovalFlushGap{50};

    // `settings` and `log` must outlive the run, and `dns` when given: the destinations'
    // hosts are then asked of it in place of the process's resolver for DNSSERVER.
    // `connector`, when given, makes the conversations' connections in place of TCP.
    QueueRun(const RemoteSettings& settings, SyslogClient& log, DnsResolver* dns = nullptr,
             Connector* connector = nullptr);
    ~QueueRun();
    QueueRun(const QueueRun&) = delete;
    QueueRun& operator=(const QueueRun&) = delete;

    // Works on the entry named like the last component of `firstPath` (the spool path the
    // server passes; null or empty: none) first, then on every other entry of the index
    // folder in name order, then on the bounces queued meanwhile; returns when all are
    // done. Returns false when the index folder cannot be listed.
    bool Run(const char* firstPath);

  private:
    // Takes one entry by name: done at once when nothing is to be sent, otherwise its jobs
    // join their destinations' lines and the entry stays open until they are done.
    void Admit(const std::string& name);
    // An entry without its message copy: removes the index once it is past the lifetime.
    void RemoveOrphanIndex(OpenEntry& open);
    // Finishes the entries whose jobs are all done; waits for one first when `wait`.
    void FinishDone(bool wait);
    // The steps after delivery: schedule a retry, bounce, remove a finished entry or keep
    // the state; then release the lock.
    void Finish(OpenEntry& open);
    // Loads the index, the retry state and the sender, and tells whether the entry has
    // outlived QUEUELIFETIME (`expired`). False when there is nothing to do with the entry
    // now (it is gone, half-written, finished or unreadable; what could be cleaned up has
    // been).
    bool ReadEntry(OpenEntry& open, bool& expired);
    // Marks every recipient of an entry past its lifetime refused, with the last reply.
    void Expire(OpenEntry& open);
    // Writes the retry state, logging a failure.
    void KeepState(const OpenEntry& open);
    // Removes an entry with no recipient left (once), logging the outcome.
    void RemoveFinished(OpenEntry& open);
    // Deletes the files of an entry with no recipient left, once; the folder flush follows
    // within kRemovalFlushGap or at the end of the run. True when they are gone.
    bool RemoveEntry(OpenEntry& open);
    // Flushes the queue folders when a removal waits for it and `now`, or kRemovalFlushGap
    // has passed since the last flush; `removed` notes one more removal first. Any thread.
    void FlushRemovals(bool now, bool removed = false);
    // Groups the recipients still to be tried by destination and queues a job for each.
    // False when there is none.
    bool QueueJobs(OpenEntry& open);

    void SetAdmitting(bool admitting);
    // The worker threads: started with the first job, stopped at the end of Run.
    void StartWorkers();
    void StopWorkers();
    void WorkerLoop();
    // One conversation: `job` first, then more of the destination's waiting jobs.
    void Converse(Destination& destination, std::unique_ptr<DeliveryJob> job);
    // Sends the job's message, its end held back for the next job's commands.
    void RunJob(Destination& destination, RemoteConversation& conversation, DeliveryJob& job);
    // Marks the destination proven or timed out by how a job's attempt went.
    void NoteAttempt(Destination& destination, const RemoteConversation& conversation,
                     const DeliveryJob& job);
    // Applies a finished job to its entry and hands the entry back when it was the last.
    void Complete(std::unique_ptr<DeliveryJob> job);

    // The resolver the destinations are asked of: the one given, or the process's for
    // DNSSERVER, made on first use; null when it cannot be made (logged). Under targetMutex_.
    DnsResolver* Resolver();
    // Looks the destination's hosts up once per run, under the destination's own lock: a
    // slow domain holds up only its own conversations.
    void PrepareTarget(Destination& destination);
    // Where the recipients of `group` (a domain, or the relay host) go: Found with the
    // addresses in `target`; otherwise `why` tells the reason, NotFound for good.
    MailRoute::Result FindTarget(const std::string& group, TransferTarget& target,
                                 std::string& why);
    bool Bounce(OpenEntry& open);
    // "ID: text" for a line about the entry.
    void EntryLog(const OpenEntry& open, unsigned severity, const std::string& text);
    // Logs the lines about one entry, each beginning with its id.
    EntryLogLine EntryLogger(const OpenEntry& open);

    // The TLS contexts of this run, made on first use; null when one cannot be made (logged
    // once). Mail hosts: any certificate (opportunistic); the relay host: a trusted one.
    const TlsContext* OpportunisticTls();
    const TlsContext* RelayTls();

    const RemoteSettings& settings_;
    SyslogClient& log_;
    // The resolver and the TLS contexts, made by the first worker that needs them; no look-up
    // runs under this lock.
    std::mutex targetMutex_;
    DnsResolver* dns_ = nullptr;
    Connector* connector_ = nullptr;
    std::shared_ptr<DnsResolver> resolver_;
    bool resolverFailed_ = false;
    std::unique_ptr<TlsContext> opportunisticTls_;
    std::unique_ptr<TlsContext> relayTls_;
    bool opportunisticTlsFailed_ = false;
    bool relayTlsFailed_ = false;

    // The lines of the destinations, the entries done, and the end: under mutex_.
    std::mutex mutex_;
    std::condition_variable workWaiting_;  // a job came, a conversation ended, or the end
    std::condition_variable entryDone_;    // an entry's last job is done
    DestinationLines lines_;
    std::vector<OpenEntry*> done_;
    bool stopping_ = false;
    // The listed entries are still being taken: a conversation whose destination has no
    // waiting message yet waits a moment for the next before it ends.
    bool admitting_ = false;
    std::vector<std::thread> workers_;

    // Removed entries whose folder flush is still to come (under flushMutex_).
    std::mutex flushMutex_;
    bool flushPending_ = false;
    std::chrono::steady_clock::time_point lastFlush_;

    // Thread of Run only: the entries open, those worked on, and the bounces queued that
    // wait for their turn.
    std::map<OpenEntry*, std::unique_ptr<OpenEntry>> open_;
    std::set<std::string> worked_;
    std::vector<std::string> queuedBounces_;
};
