#include "rundle/queue_run.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"

#include "common/key_value_file.h"
#include "common/log_events.h"
#include "common/string_routines.h"

#include "server/log/log_value.h"
#include "server/log/syslog_client.h"
#include "server/support/time_value.h"
#include "server/tls/server_tls.h"
#include "server/delivery/delivery_paths.h"
#include "server/dns/address_order.h"
#include "server/dns/process_resolver.h"

#include "rundle/bounce_letter.h"
#include "rundle/bounce_store.h"
#include "rundle/entry_lock.h"
#include "rundle/entry_outcomes.h"
#include "rundle/queue_entry.h"
#include "rundle/remote_transfer.h"
#include "rundle/retry_schedule.h"
#include "rundle/retry_state.h"

#include "smtpclient/printable_text.h"

namespace {

void LogLine(SyslogClient& log, unsigned severity, const std::string& text) {
    log.Log(text.c_str(), severity);
}

// The calendar time of the clock in force, so that a test can move a run past a retry time.
double NowSeconds() {
    return static_cast<double>(platform::CurrentClock().UnixMilliseconds()) / 1000.0;
}
int64_t NowWholeSeconds() { return platform::CurrentClock().UnixMilliseconds() / 1000; }

}  // namespace

// One entry, locked and read, from its admission until it is finished.
struct OpenEntry {
    QueueEntry entry;
    EntryLock lock;
    std::string id;
    std::string sender;
    int64_t now = 0;
    double queuedAt = 0;
    // While jobs run, under `mutex`: the index, the state, and whether one waits for a retry.
    std::mutex mutex;
    KeyValueFile recipients;
    KeyValueFile state;
    bool deferred = false;
    bool delivering = false;  // jobs were queued
    unsigned pendingJobs = 0;
    bool removed = false;  // its last recipient was delivered and its files are gone
};

QueueRun::QueueRun(const RemoteSettings& settings, SyslogClient& log, DnsResolver* dns,
                   Connector* connector)
    : settings_(settings), log_(log), dns_(dns), connector_(connector) {}

QueueRun::~QueueRun() { StopWorkers(); }

DnsResolver* QueueRun::Resolver() {
    if (dns_ != nullptr || resolverFailed_) return dns_;
    std::string error;
    resolver_ = ProcessDnsResolver(settings_.dnsServer, settings_.dnsTimeout, error,
                                   CaresLookups::HostNames);
    if (!resolver_) {
        LogLine(log_, kSeverityError, error);
        resolverFailed_ = true;
    }
    dns_ = resolver_.get();
    return dns_;
}

void QueueRun::EntryLog(const OpenEntry& open, unsigned severity, const std::string& text) {
    LogLine(log_, severity, open.id + ": " + text);
}

EntryLogLine QueueRun::EntryLogger(const OpenEntry& open) {
    return [this, &open](unsigned severity, const std::string& text) {
        EntryLog(open, severity, text);
    };
}

bool QueueRun::Run(const char* firstPath) {
    LogLine(log_, kSeverityDebug, "queue run started.");
    const size_t oldLocks = QueueEntry::RemoveOldLockFiles(settings_.queueFolder);
    if (oldLocks > 0) {
        LogLine(log_, kSeverityInfo,
                "removed " + std::to_string(oldLocks) + " lock files of an earlier rundle.");
    }
    std::string first;
    if (firstPath != nullptr && *firstPath != '\0') {
        const char* name = MessageFileName(firstPath);
        if (name != nullptr && *name != '\0') {
            first = name;
            Admit(first);
            worked_.insert(first);
        }
    }
    std::vector<platform::FolderEntry> found;
    const std::string indexFolder = settings_.queueFolder + "index/";
    if (!platform::ListFolder(indexFolder.c_str(), found)) {
        LogLine(log_, kSeverityError, "queue index folder cannot be read (" + indexFolder + ").");
        while (!open_.empty()) FinishDone(true);
        StopWorkers();
        FlushRemovals(true);
        return false;
    }
    std::vector<std::string> names;
    for (const platform::FolderEntry& e : found) {
        if (!e.isFolder && e.name != first) names.push_back(e.name);
    }
    std::sort(names.begin(), names.end());
    SetAdmitting(true);
    for (const std::string& name : names) {
        Admit(name);
        worked_.insert(name);
    }
    SetAdmitting(false);
    // Bounces queued after the listing go out in this run too; an entry worked on once in
    // this run is not taken again (its retry state now says when it is due), and one that
    // another copy holds is left to it. Finishing an entry may queue one more bounce.
    for (;;) {
        while (!queuedBounces_.empty()) {
            const std::string name = queuedBounces_.front();
            queuedBounces_.erase(queuedBounces_.begin());
            if (worked_.insert(name).second) Admit(name);
        }
        if (open_.empty()) break;
        FinishDone(true);
    }
    StopWorkers();
    FlushRemovals(true);
    LogLine(log_, kSeverityDebug, "queue run done.");
    return true;
}

void QueueRun::Admit(const std::string& name) {
    while (open_.size() >= kMaxOpenEntries) FinishDone(true);
    if (!open_.empty()) FinishDone(false);

    auto open = std::make_unique<OpenEntry>();
    if (!open->entry.Set(settings_.queueFolder, name)) return;  // half-written or unusable
    open->id = open->entry.Id();
    switch (open->lock.TryTake(open->entry.CopyPath())) {
        case EntryLock::Result::Busy:
            return;
        case EntryLock::Result::Missing:
            RemoveOrphanIndex(*open);
            return;
        case EntryLock::Result::Failed:
            EntryLog(*open, kSeverityError,
                     "queue entry cannot be locked (" + open->entry.CopyPath() + ").");
            return;
        case EntryLock::Result::Taken:
            break;
    }
    open->now = NowWholeSeconds();
    bool expired = false;
    bool finish = ReadEntry(*open, expired);
    // A held entry waits for its release: no try, no expiry, no bounce.
    if (finish && IsHeld(open->state)) return;
    if (finish) {
        if (expired) {
            Expire(*open);
        } else if (IsDue(open->state, open->now)) {
            open->queuedAt = open->entry.QueuedAt();
            if (QueueJobs(*open)) {
                OpenEntry* key = open.get();
                open_.emplace(key, std::move(open));
                return;  // finished once its jobs are done
            }
        } else if (!HasBouncePending(open->recipients, open->state)) {
            finish = false;  // nothing to do before the next retry time
        }
    }
    if (finish) Finish(*open);
}

void QueueRun::RemoveOrphanIndex(OpenEntry& open) {
    // The server moves the index into place just before it writes the copy, and undoes an
    // entry copy first: an index alone is being written or undone, and ours to remove only
    // once it is older than the queue lifetime, when no writer can still be at work on it.
    QueueEntry& entry = open.entry;
    if (!entry.HasIndex() || entry.HasCopy()) return;
    if (entry.AgeSeconds(NowWholeSeconds()) <= static_cast<int64_t>(settings_.queueLifetime)) {
        return;
    }
    entry.Remove();
    EntryLog(open, kSeverityWarning,
             "queue index without message removed after its lifetime (" + entry.Name() + ").");
}

void QueueRun::FinishDone(bool wait) {
    std::vector<OpenEntry*> done;
    {
        std::unique_lock<std::mutex> hold(mutex_);
        if (wait) entryDone_.wait(hold, [this] { return !done_.empty(); });
        done.swap(done_);
    }
    for (OpenEntry* entry : done) {
        auto found = open_.find(entry);
        if (found == open_.end()) continue;
        std::unique_ptr<OpenEntry> open = std::move(found->second);
        open_.erase(found);
        Finish(*open);
    }
    FlushRemovals(false);
}

void QueueRun::Finish(OpenEntry& open) {
    if (open.delivering && open.deferred) {
        ScheduleRetry(open.state, open.now, settings_.retryInterval);
    }
    const bool bounceHeld = !Bounce(open);
    if (open.recipients.IsEmpty()) {
        RemoveFinished(open);
    } else {
        if (bounceHeld && IsDue(open.state, open.now)) {
            ScheduleRetry(open.state, open.now, settings_.retryInterval);
        }
        KeepState(open);
    }
    open.lock.Release();
}

bool QueueRun::ReadEntry(OpenEntry& open, bool& expired) {
    QueueEntry& entry = open.entry;
    // Another copy may have finished the entry between our listing and our lock.
    if (!entry.HasIndex()) return false;
    const std::string& name = entry.Name();
    if (!entry.LoadRecipients(open.recipients)) {
        EntryLog(open, kSeverityError, "queue index cannot be read (" + entry.IndexPath() + ").");
        return false;
    }
    if (!entry.LoadState(open.state)) {
        EntryLog(open, kSeverityWarning,
                 "retry state cannot be read, starting afresh (" + entry.StatePath() + ").");
        open.state.Clear();
    }
    // The time an administrator held the entry back does not count against its lifetime.
    expired = IsExpired(open.state, entry.AgeSeconds(open.now), settings_.queueLifetime);
    if (open.recipients.IsEmpty()) {
        RemoveFinished(open);
        return false;
    }
    if (!entry.ReadSender(open.sender)) {
        EntryLog(open, kSeverityError,
                 "queued message has no Return-Path line (" + entry.CopyPath() + ").");
        if (expired) {
            entry.Remove();
            EntryLog(open, kSeverityError,
                     "queue entry without sender removed after its lifetime (" + name + ").");
        }
        return false;
    }
    return true;
}

void QueueRun::Expire(OpenEntry& open) {
    ExpireRecipients(open.recipients, open.state, settings_.queueLifetime,
                     QueueDelay(open.entry.QueuedAt(), NowSeconds()), EntryLogger(open));
    KeepState(open);
}

void QueueRun::KeepState(const OpenEntry& open) {
    if (!open.entry.SaveState(open.state)) {
        LogLine(log_, kSeverityError,
                open.id + ": retry state cannot be written (" + open.entry.StatePath() + ").");
    }
}

bool QueueRun::RemoveEntry(OpenEntry& open) {
    if (!open.removed) {
        open.removed = open.entry.Remove(false);
        FlushRemovals(false, true);
    }
    return open.removed;
}

void QueueRun::FlushRemovals(bool now, bool removed) {
    const auto time = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> hold(flushMutex_);
        flushPending_ = flushPending_ || removed;
        if (!flushPending_ || (!now && time - lastFlush_ < kRemovalFlushGap)) return;
        flushPending_ = false;
        lastFlush_ = time;
    }
    QueueEntry::SyncFolders(settings_.queueFolder);
}

void QueueRun::RemoveFinished(OpenEntry& open) {
    if (RemoveEntry(open)) {
        EntryLog(open, kSeverityInfo, "queue entry done (" + open.entry.Name() + ").");
        EntryLog(open, kSeverityInfo, "removed");
    } else {
        EntryLog(open, kSeverityError,
                 "queue entry cannot be removed (" + open.entry.Name() + ").");
    }
}

bool QueueRun::QueueJobs(OpenEntry& open) {
    std::vector<RecipientGroup> groups = RecipientsToTry(
        open.recipients, open.state, settings_.useRelay ? settings_.relay.host : std::string());
    if (groups.empty()) return false;
    open.delivering = true;
    open.pendingJobs = static_cast<unsigned>(groups.size());
    StartWorkers();
    size_t wake = 0;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (RecipientGroup& group : groups) {
            auto job = std::make_unique<DeliveryJob>();
            job->entry = &open;
            job->outcomes = std::move(group.recipients);
            Destination& destination = lines_.Add(group.destination, std::move(job));
            // A conversation that waits for its destination's next message takes it;
            // otherwise one idle worker may: not every thread for every message.
            if (destination.conversationsWaiting > 0) {
                destination.jobArrived.notify_one();
            } else {
                ++wake;
            }
        }
    }
    for (size_t i = 0; i < wake; ++i) workWaiting_.notify_one();
    return true;
}

void QueueRun::SetAdmitting(bool admitting) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        admitting_ = admitting;
        lines_.WakeWaiting();
    }
    workWaiting_.notify_all();
}

void QueueRun::StartWorkers() {
    if (!workers_.empty()) return;
    stopping_ = false;
    const unsigned count = std::max<uint32_t>(settings_.concurrency, 1);
    for (unsigned i = 0; i < count; ++i) workers_.emplace_back([this] { WorkerLoop(); });
}

void QueueRun::StopWorkers() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
        lines_.WakeWaiting();
    }
    workWaiting_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
}

void QueueRun::WorkerLoop() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
        Destination* destination = lines_.Pick(settings_.hostConcurrency);
        if (destination == nullptr) {
            if (stopping_) return;
            workWaiting_.wait(hold);
            continue;
        }
        ++destination->active;
        std::unique_ptr<DeliveryJob> job = destination->Take();
        hold.unlock();
        Converse(*destination, std::move(job));
        hold.lock();
        --destination->active;
        workWaiting_.notify_all();
    }
}

void QueueRun::PrepareTarget(Destination& destination) {
    std::lock_guard<std::mutex> hold(destination.lookMutex);
    if (destination.looked) return;
    destination.found = FindTarget(destination.group, destination.target, destination.why);
    destination.looked = true;
}

void QueueRun::Converse(Destination& destination, std::unique_ptr<DeliveryJob> job) {
    PrepareTarget(destination);
    const uint32_t perConnection = std::max<uint32_t>(settings_.messagesPerConnection, 1);
    RemoteConversation conversation(destination.target, settings_.me, settings_.replyTimeout, log_,
                                    connector_);
    // The job whose end the conversation holds back, to send with the next job's commands.
    std::unique_ptr<DeliveryJob> held;
    const auto completeHeld = [&] {
        if (held && conversation.Held() != &held->outcomes) {
            NoteAttempt(destination, conversation, *held);
            Complete(std::move(held));
        }
    };
    for (;;) {
        RunJob(destination, conversation, *job);
        completeHeld();
        if (conversation.Held() == &job->outcomes) {
            held = std::move(job);
        } else {
            Complete(std::move(job));
        }
        if (!conversation.IsOpen() || conversation.MessagesOnConnection() >= perConnection) break;
        std::unique_lock<std::mutex> hold(mutex_);
        // While entries are still being read, the next one for this destination is likely
        // on its way: worth a short wait, not a new connection.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        ++destination.conversationsWaiting;
        while (destination.waiting.empty() && admitting_ && !stopping_) {
            if (destination.jobArrived.wait_until(hold, until) == std::cv_status::timeout) break;
        }
        --destination.conversationsWaiting;
        if (destination.waiting.empty()) break;
        job = destination.Take();
        // One job wakes one waiting conversation: pass on what is left.
        if (!destination.waiting.empty() && destination.conversationsWaiting > 0) {
            destination.jobArrived.notify_one();
        }
    }
    // The last end goes with QUIT.
    if (held) {
        conversation.EndHeld(true);
        completeHeld();
    }
    conversation.Close();
}

void QueueRun::RunJob(Destination& destination, RemoteConversation& conversation,
                      DeliveryJob& job) {
    std::string barred;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        barred = destination.Barred();
    }
    if (destination.SettleUntried(barred, job.outcomes)) return;
    const OpenEntry& open = *job.entry;
    conversation.Deliver(open.id, open.sender, open.entry.CopyPath(), job.outcomes, true);
    NoteAttempt(destination, conversation, job);
}

void QueueRun::NoteAttempt(Destination& destination, const RemoteConversation& conversation,
                           const DeliveryJob& job) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        changed = destination.NoteOutcomes(job.outcomes, conversation.IsOpen());
    }
    // Only a change lets more conversations go (or stops them): the idle workers are woken
    // then, not after every message.
    if (changed) workWaiting_.notify_all();
}

void QueueRun::Complete(std::unique_ptr<DeliveryJob> job) {
    OpenEntry& open = *job->entry;
    const std::string group = DestinationOf(job->outcomes.front().address,
                                            settings_.useRelay ? settings_.relay.host : "");
    bool last = false;
    {
        std::lock_guard<std::mutex> hold(open.mutex);
        // Delivered recipients leave the index before anything else happens, so that no
        // later failure or crash sends them the message a second time.
        // An entry whose last recipient was delivered goes at once, which forgets it as
        // surely as an empty index would.
        if (RecordOutcomes(group, job->outcomes, open.recipients, open.state, open.deferred,
                           QueueDelay(open.queuedAt, NowSeconds()), EntryLogger(open)) &&
            !(open.recipients.IsEmpty() && RemoveEntry(open)) &&
            !open.entry.SaveRecipients(open.recipients)) {
            EntryLog(open, kSeverityError,
                     "queue index cannot be rewritten (" + open.entry.IndexPath() + ").");
        }
        last = --open.pendingJobs == 0;
    }
    if (!last) return;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        done_.push_back(&open);
    }
    entryDone_.notify_one();
}

const TlsContext* QueueRun::OpportunisticTls() {
    if (!opportunisticTls_ && !opportunisticTlsFailed_) {
        std::string error;
        opportunisticTls_ = TlsContext::ForClient(false, "", error);
        if (!opportunisticTls_) {
            opportunisticTlsFailed_ = true;
            LogLine(log_, kSeverityError,
                    "TLS cannot be set up (" + error + "); sending in the clear.");
        }
    }
    return opportunisticTls_.get();
}

const TlsContext* QueueRun::RelayTls() {
    if (!relayTls_ && !relayTlsFailed_) {
        std::string error;
        std::string caPath;
        if (!settings_.relayCaFile.empty() &&
            !TlsFileHostPath(settings_.relayCaFile.c_str(), caPath)) {
            error = settings_.relayCaFile + ": not a usable path";
        } else {
            relayTls_ = TlsContext::ForClient(true, caPath, error);
        }
        if (!relayTls_) {
            relayTlsFailed_ = true;
            LogLine(log_, kSeverityError,
                    "TLS for the relay host cannot be set up (" + error + ").");
        }
    }
    return relayTls_.get();
}

MailRoute::Result QueueRun::FindTarget(const std::string& group, TransferTarget& target,
                                       std::string& why) {
    target.hostLabel = group;
    if (group.empty()) {
        why = "address without a domain";
        return MailRoute::Result::NotFound;
    }
    std::unique_lock<std::mutex> hold(targetMutex_);
    DnsResolver* dns = Resolver();
    if (dns == nullptr) {
        why = "DNS resolver cannot be started";
        return MailRoute::Result::TryLater;
    }
    const auto deadline = DnsClock::time_point::max();  // the resolver bounds each look-up
    if (!settings_.useRelay) {
        target.port = settings_.remoteSmtpPort;
        target.tls = OpportunisticTls();
        hold.unlock();
        MailRoute route = FindMailRoute(*dns, group, deadline, OrderDestinations);
        target.addresses = std::move(route.addresses);
        why = std::move(route.why);
        return route.result;
    }
    target.port = settings_.relay.port;
    target.authenticate = !settings_.relayUser.empty();
    target.user = settings_.relayUser;
    target.password = settings_.relayPassword;
    target.requireTls = settings_.relayTlsRequired;
    target.tls = target.requireTls ? RelayTls() : OpportunisticTls();
    target.tlsName = settings_.relay.host;
    target.implicitTls = settings_.relayImplicitTls;
    target.silentHint = RelayHostHint(settings_, true);
    target.handshakeHint = RelayHostHint(settings_, false);
    hold.unlock();
    MailRoute route = FindHostAddresses(*dns, settings_.relay.host, deadline, OrderDestinations);
    target.addresses = std::move(route.addresses);
    why = std::move(route.why);
    // The relay host is our own setting: a name it cannot find is for the postmaster to
    // fix, not a reason to return the mail.
    return route.result == MailRoute::Result::NotFound ? MailRoute::Result::TryLater : route.result;
}

bool QueueRun::Bounce(OpenEntry& open) {
    KeyValueFile& recipients = open.recipients;
    KeyValueFile& state = open.state;
    const std::string& sender = open.sender;
    std::vector<RecipientOutcome> failed = RefusedRecipients(recipients, state);
    if (failed.empty()) return true;

    bool settled = true;
    if (sender.empty()) {
        // A message from the null sender is itself a notice; answering it could loop.
        for (const RecipientOutcome& o : failed) {
            EntryLog(open, kSeverityInfo,
                     "no bounce for the null sender, recipient dropped (" + o.address + ").");
        }
    } else {
        BounceFacts facts;
        facts.me = settings_.me;
        facts.sender = sender;
        TimeValue now;
        facts.date = now.FormatLocal();
        const double queuedAt = open.entry.QueuedAt();
        if (queuedAt > 0) {
            const platform::LocalTime arrival =
                platform::LocalTimeOf(static_cast<int64_t>(queuedAt));
            facts.arrival = now.FormatLocalAt(arrival, arrival.offsetMinutesEast);
        }
        facts.messageId = NewBounceMessageId(settings_.me);
        facts.failed = std::move(failed);
        facts.originalHeader = ReadOriginalHeader(open.entry.CopyPath());
        const std::string letter = ComposeBounce(facts);
        failed = std::move(facts.failed);
        const StoredBounce stored = StoreBounce(sender, settings_.me, letter, log_);
        switch (stored.where) {
            case StoredBounce::Where::Queue:
                EntryLog(open, kSeverityInfo,
                         "bounce for (" + sender + ") queued as " + stored.name + ".");
                queuedBounces_.push_back(stored.name);
                break;
            case StoredBounce::Where::Mailbox:
                EntryLog(open, kSeverityInfo,
                         "bounce for (" + sender + ") delivered as " + stored.name + ".");
                break;
            case StoredBounce::Where::Postmaster:
                EntryLog(open, kSeverityWarning,
                         "bounce for (" + sender + ") has no mailbox, given to the postmaster as " +
                             stored.name + ".");
                break;
            case StoredBounce::Where::NotStored:
                // The refused recipients keep their state, so the next run tries again.
                EntryLog(open, kSeverityError,
                         "bounce for (" + sender +
                             ") cannot be stored, kept for the next run: " + stored.reason + ".");
                settled = false;
                break;
        }
        if (settled) {
            EntryLog(open, kSeverityInfo,
                     log_events::kEventBounce +
                         log_events::Field(log_events::kKeyId, MessageId(stored.name)) +
                         log_events::Field(log_events::kKeyTo, LogAddress(sender.c_str())));
        }
    }
    if (!settled) return false;
    // The bounce is stored before the index forgets the refused recipients: a crash in
    // between gives the sender a second bounce, never none.
    ForgetRefused(failed, recipients, state);
    if (!recipients.IsEmpty() && !open.entry.SaveRecipients(recipients)) {
        EntryLog(open, kSeverityError,
                 "queue index cannot be rewritten (" + open.entry.IndexPath() + ").");
    }
    return true;
}
