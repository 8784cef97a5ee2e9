#include "rundle/queue_run.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"

#include "common/key_value_file.h"
#include "common/string_routines.h"

#include "server/log/syslog_client.h"
#include "server/support/time_value.h"
#include "server/tls/server_tls.h"
#include "server/delivery/delivery_paths.h"

#include "rundle/bounce_letter.h"
#include "rundle/bounce_store.h"
#include "rundle/entry_lock.h"
#include "rundle/mail_host_resolver.h"
#include "rundle/printable_text.h"
#include "rundle/queue_entry.h"
#include "rundle/remote_transfer.h"
#include "rundle/retry_state.h"

namespace {

using Kind = RecipientOutcome::Kind;

constexpr const char* kAttempts = kStateAttempts;
constexpr const char* kNext = kStateNext;
constexpr const char* kFailedPrefix = kStateFailedPrefix;
constexpr const char* kLastPrefix = kStateLastPrefix;

std::string Key(const char* prefix, const char* address) { return prefix + std::string(address); }

std::string DomainOf(const std::string& address) {
    const size_t at = address.rfind('@');
    if (at == std::string::npos || at + 1 >= address.size()) return {};
    std::string domain = address.substr(at + 1);
    for (char& c : domain) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return domain;
}

// True when a recipient is refused for good and its bounce has not gone out yet.
bool HasBouncePending(const KeyValueFile& recipients, const KeyValueFile& state) {
    for (const char* r = recipients.First(); r != nullptr; r = recipients.Next(r)) {
        if (state.Get(Key(kFailedPrefix, r).c_str()) != nullptr) return true;
    }
    return false;
}

void LogLine(SyslogClient& log, unsigned severity, const std::string& text) {
    log.Log(text.c_str(), severity);
}

// How the conversation that settled a recipient went: " over TLSv1.3" or " without TLS".
std::string TlsNote(const RecipientOutcome& outcome) {
    return outcome.tls.empty() ? " without TLS" : " over " + outcome.tls;
}

}  // namespace

QueueRun::QueueRun(const RemoteSettings& settings, SyslogClient& log)
    : settings_(settings), log_(log) {}

QueueRun::~QueueRun() = default;

bool QueueRun::Resolver() {
    if (resolver_) return true;
    if (resolverFailed_) return false;
    auto resolver = std::make_unique<MailHostResolver>();
    std::string error;
    if (!resolver->Init(settings_.dnsServer, settings_.dnsTimeout, error)) {
        LogLine(log_, kSeverityError, error);
        resolverFailed_ = true;
        return false;
    }
    resolver_ = std::move(resolver);
    return true;
}

bool QueueRun::Run(const char* firstPath) {
    LogLine(log_, kSeverityDebug, "queue run started.");
    std::string first;
    if (firstPath != nullptr && *firstPath != '\0') {
        const char* name = MessageFileName(firstPath);
        if (name != nullptr && *name != '\0') {
            first = name;
            ProcessEntry(first);
            worked_.insert(first);
        }
    }
    std::vector<platform::FolderEntry> found;
    const std::string pattern = settings_.queueFolder + "index\\*.*";
    if (!platform::ListFolder(pattern.c_str(), found)) {
        LogLine(log_, kSeverityError, "queue index folder cannot be read (" + pattern + ").");
        return false;
    }
    std::vector<std::string> names;
    for (const platform::FolderEntry& e : found) {
        if (!e.isFolder && e.name != first) names.push_back(e.name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        ProcessEntry(name);
        worked_.insert(name);
    }
    // Bounces queued after the listing go out in this run too; an entry worked on once in
    // this run is not taken again (its retry state now says when it is due), and one that
    // another copy holds is left to it.
    while (!queuedBounces_.empty()) {
        const std::string name = queuedBounces_.front();
        queuedBounces_.erase(queuedBounces_.begin());
        if (worked_.insert(name).second) ProcessEntry(name);
    }
    LogLine(log_, kSeverityDebug, "queue run done.");
    return true;
}

bool QueueRun::ProcessEntry(const std::string& name) {
    QueueEntry entry;
    if (!entry.Set(settings_.queueFolder, name)) return false;  // half-written or unusable
    EntryLock lock;
    switch (lock.TryTake(entry.LockPath().c_str())) {
        case EntryLock::Result::Busy:
            return false;
        case EntryLock::Result::Failed:
            LogLine(log_, kSeverityError,
                    "queue entry cannot be locked (" + entry.LockPath() + ").");
            return false;
        case EntryLock::Result::Taken:
            break;
    }
    Work(entry);
    if (!entry.HasIndex() && !entry.HasCopy()) {
        lock.RemoveAndRelease();
    }
    return true;
}

void QueueRun::Work(QueueEntry& entry) {
    const int64_t now = platform::UnixSeconds();
    const bool expired = entry.AgeSeconds(now) > static_cast<int64_t>(settings_.queueLifetime);
    KeyValueFile recipients;
    KeyValueFile state;
    std::string sender;
    if (!ReadEntry(entry, expired, recipients, state, sender)) return;

    if (expired) {
        ExpireRecipients(entry, recipients, state);
    } else if (static_cast<int64_t>(state.GetInt(kNext)) <= now) {
        Deliver(sender, entry, recipients, state, now);
    } else if (!HasBouncePending(recipients, state)) {
        return;  // nothing to do before the next retry time
    }

    const bool bounceHeld = !Bounce(sender, entry, recipients, state);
    if (recipients.IsEmpty()) {
        RemoveFinished(entry);
        return;
    }
    if (bounceHeld && static_cast<int64_t>(state.GetInt(kNext)) <= now) {
        ScheduleRetry(state, now);
    }
    KeepState(entry, state);
}

bool QueueRun::ReadEntry(QueueEntry& entry, bool expired, KeyValueFile& recipients,
                         KeyValueFile& state, std::string& sender) {
    // Another copy may have finished the entry between our listing and our lock.
    if (!entry.HasIndex()) return false;
    const std::string& name = entry.Name();
    if (!entry.HasCopy()) {
        // The server is still writing the entry, or undoing it: not ours until it is old.
        if (expired) {
            entry.Remove();
            LogLine(log_, kSeverityWarning,
                    "queue index without message removed after its lifetime (" + name + ").");
        }
        return false;
    }
    if (!entry.LoadRecipients(recipients)) {
        LogLine(log_, kSeverityError, "queue index cannot be read (" + entry.IndexPath() + ").");
        return false;
    }
    if (!entry.LoadState(state)) {
        LogLine(log_, kSeverityWarning,
                "retry state cannot be read, starting afresh (" + entry.StatePath() + ").");
        state.Clear();
    }
    if (recipients.IsEmpty()) {
        RemoveFinished(entry);
        return false;
    }
    if (!entry.ReadSender(sender)) {
        LogLine(log_, kSeverityError,
                "queued message has no Return-Path line (" + entry.CopyPath() + ").");
        if (expired) {
            entry.Remove();
            LogLine(log_, kSeverityError,
                    "queue entry without sender removed after its lifetime (" + name + ").");
        }
        return false;
    }
    return true;
}

void QueueRun::ExpireRecipients(const QueueEntry& entry, const KeyValueFile& recipients,
                                KeyValueFile& state) {
    for (const char* r = recipients.First(); r != nullptr; r = recipients.Next(r)) {
        const std::string failedKey = Key(kFailedPrefix, r);
        if (state.Get(failedKey.c_str()) != nullptr) continue;
        const char* last = state.Get(Key(kLastPrefix, r).c_str());
        // A state kept by an older copy may hold a reply as it came.
        const std::string reply = "not delivered within " +
                                  std::to_string(settings_.queueLifetime) + " seconds" +
                                  (last ? "; last reply: " + PrintableLine(last) : std::string());
        state.Set(failedKey.c_str(), reply.c_str());
        LogLine(log_, kSeverityWarning, "delivery to (" + std::string(r) + ") expired: " + reply);
    }
    KeepState(entry, state);
}

void QueueRun::ScheduleRetry(KeyValueFile& state, int64_t now) const {
    const uint32_t attempts = state.GetInt(kAttempts) + 1;
    state.SetInt(kAttempts, attempts);
    state.SetInt(kNext, static_cast<uint32_t>(now + RetryDelay(settings_.retryInterval, attempts)));
}

void QueueRun::KeepState(const QueueEntry& entry, const KeyValueFile& state) {
    if (!entry.SaveState(state)) {
        LogLine(log_, kSeverityError, "retry state cannot be written (" + entry.StatePath() + ").");
    }
}

void QueueRun::RemoveFinished(const QueueEntry& entry) {
    if (entry.Remove()) {
        LogLine(log_, kSeverityInfo, "queue entry done (" + entry.Name() + ").");
    } else {
        LogLine(log_, kSeverityError, "queue entry cannot be removed (" + entry.Name() + ").");
    }
}

void QueueRun::Deliver(const std::string& sender, const QueueEntry& entry, KeyValueFile& recipients,
                       KeyValueFile& state, int64_t now) {
    // The recipients still to be tried, grouped by domain, or all for the relay host.
    std::vector<std::string> order;
    std::map<std::string, std::vector<RecipientOutcome>> groups;
    for (const char* r = recipients.First(); r != nullptr; r = recipients.Next(r)) {
        if (state.Get(Key(kFailedPrefix, r).c_str()) != nullptr) continue;
        const std::string group = settings_.useRelay ? settings_.relay.host : DomainOf(r);
        if (groups.find(group) == groups.end()) order.push_back(group);
        RecipientOutcome outcome;
        outcome.address = r;
        groups[group].push_back(outcome);
    }

    bool deferred = false;
    for (const std::string& group : order) {
        std::vector<RecipientOutcome>& outcomes = groups[group];
        TransferTarget target;
        std::string why;
        if (timedOutGroups_.count(group) != 0) {
            for (RecipientOutcome& o : outcomes) {
                o.kind = Kind::Deferred;
                o.reply = "not tried: " + group + " timed out earlier in this run";
            }
        } else if (const MailHostResolver::Result found = FindTarget(group, target, why);
                   found == MailHostResolver::Result::Found) {
            TransferMessage(target, settings_.me, settings_.replyTimeout, sender, entry.CopyPath(),
                            outcomes, log_);
            for (const RecipientOutcome& o : outcomes) {
                if (o.timedOut) timedOutGroups_.insert(group);
            }
        } else {
            for (RecipientOutcome& o : outcomes) {
                o.kind =
                    found == MailHostResolver::Result::NotFound ? Kind::Failed : Kind::Deferred;
                o.reply = why;
            }
        }
        // Delivered recipients leave the index before anything else happens, so that no
        // later failure or crash sends them the message a second time.
        if (RecordOutcomes(group, outcomes, recipients, state, deferred) &&
            !entry.SaveRecipients(recipients)) {
            LogLine(log_, kSeverityError,
                    "queue index cannot be rewritten (" + entry.IndexPath() + ").");
        }
    }
    if (deferred) ScheduleRetry(state, now);
    KeepState(entry, state);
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

MailHostResolver::Result QueueRun::FindTarget(const std::string& group, TransferTarget& target,
                                              std::string& why) {
    target.hostLabel = group;
    if (group.empty()) {
        why = "address without a domain";
        return MailHostResolver::Result::NotFound;
    }
    if (!Resolver()) {
        why = "DNS resolver cannot be started";
        return MailHostResolver::Result::TryLater;
    }
    if (!settings_.useRelay) {
        target.port = settings_.remoteSmtpPort;
        target.tls = OpportunisticTls();
        return resolver_->MailHosts(group, target.addresses, why);
    }
    target.port = settings_.relay.port;
    target.authenticate = !settings_.relayUser.empty();
    target.user = settings_.relayUser;
    target.password = settings_.relayPassword;
    target.requireTls = settings_.relayTlsRequired;
    target.tls = target.requireTls ? RelayTls() : OpportunisticTls();
    target.tlsName = settings_.relay.host;
    const MailHostResolver::Result found =
        resolver_->HostAddresses(settings_.relay.host, target.addresses, why);
    // The relay host is our own setting: a name it cannot find is for the postmaster to
    // fix, not a reason to return the mail.
    return found == MailHostResolver::Result::NotFound ? MailHostResolver::Result::TryLater : found;
}

bool QueueRun::RecordOutcomes(const std::string& group,
                              const std::vector<RecipientOutcome>& outcomes,
                              KeyValueFile& recipients, KeyValueFile& state, bool& deferred) {
    bool delivered = false;
    for (const RecipientOutcome& o : outcomes) {
        const char* address = o.address.c_str();
        // The reply is the remote server's text: one printable line, whatever it sent, so
        // that it cannot add lines (keys) to the state file or steer a terminal.
        const std::string reply = PrintableLine(o.reply);
        switch (o.kind) {
            case Kind::Delivered:
                recipients.Remove(address);
                state.Remove(Key(kLastPrefix, address).c_str());
                delivered = true;
                LogLine(
                    log_, kSeverityInfo,
                    "delivered to (" + o.address + ") via " + group + TlsNote(o) + ": " + reply);
                break;
            case Kind::Failed:
                state.Set(Key(kFailedPrefix, address).c_str(), reply.c_str());
                LogLine(log_, kSeverityWarning,
                        "delivery to (" + o.address + ") failed" + TlsNote(o) + ": " + reply);
                break;
            case Kind::Deferred:
                state.Set(Key(kLastPrefix, address).c_str(), reply.c_str());
                deferred = true;
                LogLine(log_, kSeverityInfo, "delivery to (" + o.address + ") deferred: " + reply);
                break;
        }
    }
    return delivered;
}

bool QueueRun::Bounce(const std::string& sender, const QueueEntry& entry, KeyValueFile& recipients,
                      KeyValueFile& state) {
    std::vector<RecipientOutcome> failed;
    for (const char* r = recipients.First(); r != nullptr; r = recipients.Next(r)) {
        const char* reply = state.Get(Key(kFailedPrefix, r).c_str());
        if (reply == nullptr) continue;
        RecipientOutcome o;
        o.address = r;
        o.kind = Kind::Failed;
        o.reply = reply;
        failed.push_back(o);
    }
    if (failed.empty()) return true;

    bool settled = true;
    if (sender.empty()) {
        // A message from the null sender is itself a notice; answering it could loop.
        for (const RecipientOutcome& o : failed) {
            LogLine(log_, kSeverityInfo,
                    "no bounce for the null sender, recipient dropped (" + o.address + ").");
        }
    } else {
        TimeValue now;
        const std::string letter = ComposeBounce(settings_.me, sender, now.FormatLocal(), failed,
                                                 ReadOriginalHeader(entry.CopyPath()));
        const StoredBounce stored = StoreBounce(sender, settings_.me, letter, log_);
        switch (stored.where) {
            case StoredBounce::Where::Queue:
                LogLine(log_, kSeverityInfo,
                        "bounce for (" + sender + ") queued as " + stored.name + ".");
                queuedBounces_.push_back(stored.name);
                break;
            case StoredBounce::Where::Mailbox:
                LogLine(log_, kSeverityInfo,
                        "bounce for (" + sender + ") delivered as " + stored.name + ".");
                break;
            case StoredBounce::Where::Postmaster:
                LogLine(log_, kSeverityWarning,
                        "bounce for (" + sender + ") has no mailbox, given to the postmaster as " +
                            stored.name + ".");
                break;
            case StoredBounce::Where::NotStored:
                // The refused recipients keep their state, so the next run tries again.
                LogLine(log_, kSeverityError,
                        "bounce for (" + sender +
                            ") cannot be stored, kept for the next run: " + stored.reason + ".");
                settled = false;
                break;
        }
    }
    if (!settled) return false;
    // The bounce is stored before the index forgets the refused recipients: a crash in
    // between gives the sender a second bounce, never none.
    for (const RecipientOutcome& o : failed) {
        recipients.Remove(o.address.c_str());
        state.Remove(Key(kFailedPrefix, o.address.c_str()).c_str());
        state.Remove(Key(kLastPrefix, o.address.c_str()).c_str());
    }
    if (!recipients.IsEmpty() && !entry.SaveRecipients(recipients)) {
        LogLine(log_, kSeverityError,
                "queue index cannot be rewritten (" + entry.IndexPath() + ").");
    }
    return true;
}
