#include "rundle/queue_tools.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "platform/clock.h"
#include "platform/files.h"

#include "common/key_value_file.h"

#include "server/log/syslog_client.h"

#include "rundle/entry_lock.h"
#include "rundle/printable_text.h"
#include "rundle/queue_entry.h"
#include "rundle/queue_run.h"
#include "rundle/retry_state.h"

namespace {

// The server moves the index into place just before it writes the copy; an index alone
// that is younger than this is taken as still being written.
constexpr int64_t kWritingGraceSeconds = 60;

std::string StateKey(const char* prefix, const char* address) {
    return prefix + std::string(address);
}

bool ListIndexNames(const RemoteSettings& settings, std::vector<std::string>& names,
                    std::string& error) {
    std::vector<platform::FolderEntry> found;
    const std::string pattern = settings.queueFolder + "index\\*.*";
    if (!platform::ListFolder(pattern.c_str(), found)) {
        error = "queue index folder cannot be read (" + pattern + ")";
        return false;
    }
    names.clear();
    for (const platform::FolderEntry& e : found) {
        if (!e.isFolder) names.push_back(e.name);
    }
    std::sort(names.begin(), names.end());
    return true;
}

// The files of the queue folder by name. Looking up a file that is missing costs a scan
// of the whole folder (names are matched ignoring case), so the tools look at one listing
// instead of probing each entry's copy and state.
std::unordered_map<std::string, platform::FolderEntry> QueueFolderFiles(
    const RemoteSettings& settings) {
    std::vector<platform::FolderEntry> found;
    std::unordered_map<std::string, platform::FolderEntry> files;
    if (!platform::ListFolder((settings.queueFolder + "*.*").c_str(), found)) return files;
    for (platform::FolderEntry& e : found) {
        if (!e.isFolder) files.emplace(e.name, std::move(e));
    }
    return files;
}

}  // namespace

std::string FormatSpan(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    char text[32];
    if (seconds < 60) {
        std::snprintf(text, sizeof text, "%llds", static_cast<long long>(seconds));
    } else if (seconds < 3600) {
        std::snprintf(text, sizeof text, "%lldm", static_cast<long long>(seconds / 60));
    } else if (seconds < 86400) {
        std::snprintf(text, sizeof text, "%lldh%02lldm", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds % 3600 / 60));
    } else {
        std::snprintf(text, sizeof text, "%lldd%02lldh", static_cast<long long>(seconds / 86400),
                      static_cast<long long>(seconds % 86400 / 3600));
    }
    return text;
}

bool ReadQueue(const RemoteSettings& settings, std::vector<QueueListEntry>& entries,
               std::string& error) {
    entries.clear();
    std::vector<std::string> names;
    if (!ListIndexNames(settings, names, error)) return false;
    const int64_t now = platform::UnixSeconds();
    const auto files = QueueFolderFiles(settings);
    for (const std::string& name : names) {
        QueueEntry entry;
        if (!entry.Set(settings.queueFolder, name)) continue;  // an index being written
        KeyValueFile recipients;
        if (!entry.LoadRecipients(recipients)) continue;  // finished while we looked
        QueueListEntry item;
        item.name = name;
        const auto copy = files.find(name);
        item.complete = copy != files.end();
        if (item.complete) {
            item.ageSeconds = std::max<int64_t>(now - copy->second.lastWrite, 0);
            item.size = static_cast<int64_t>(copy->second.size);
            item.senderKnown = entry.ReadSender(item.sender);
        } else {
            item.ageSeconds = std::max<int64_t>(entry.AgeSeconds(now), 0);
        }
        KeyValueFile state;
        if (files.count(name + kStateEnding) == 0 || !entry.LoadState(state)) state.Clear();
        item.nextTry = state.GetInt(kStateNext);
        item.attempts = state.GetInt(kStateAttempts);
        for (const char* r = recipients.First(); r != nullptr; r = recipients.Next(r)) {
            QueuedRecipient recipient;
            recipient.address = r;
            const char* failed = state.Get(StateKey(kStateFailedPrefix, r).c_str());
            const char* last = state.Get(StateKey(kStateLastPrefix, r).c_str());
            recipient.refused = failed != nullptr;
            recipient.lastError = failed ? failed : last ? last : "";
            item.recipients.push_back(recipient);
        }
        entries.push_back(std::move(item));
    }
    return true;
}

std::string FormatQueueListing(const std::vector<QueueListEntry>& entries, int64_t now) {
    if (entries.empty()) return "Queue is empty.\n";
    std::string out;
    size_t recipientCount = 0;
    // Names, senders, addresses and errors come from files that remote replies and senders
    // have filled: shown as printable text only, so that nothing reaches the terminal as a
    // control sequence or a line of its own.
    for (const QueueListEntry& e : entries) {
        out += PrintableLine(e.name) + "  age " + FormatSpan(e.ageSeconds);
        if (!e.complete) {
            out += "  (no message copy: being written or undone)\n";
        } else {
            if (e.size >= 0) out += "  " + std::to_string(e.size) + " bytes";
            out += e.senderKnown ? "  from <" + PrintableLine(e.sender) + ">"
                                 : std::string("  sender unreadable");
            out += "\n";
        }
        const std::string next =
            e.nextTry <= now ? std::string("now") : "in " + FormatSpan(e.nextTry - now);
        for (const QueuedRecipient& r : e.recipients) {
            out += "    " + PrintableLine(r.address) + "  ";
            if (r.refused) {
                out += "refused, bounce due: " + PrintableLine(r.lastError);
            } else {
                out += "next try " + next + "  ";
                out += r.lastError.empty() ? std::string("not tried yet")
                                           : "last error: " + PrintableLine(r.lastError);
            }
            out += "\n";
            ++recipientCount;
        }
    }
    out += std::to_string(entries.size()) + (entries.size() == 1 ? " entry, " : " entries, ") +
           std::to_string(recipientCount) +
           (recipientCount == 1 ? " recipient.\n" : " recipients.\n");
    return out;
}

bool FlushQueue(const RemoteSettings& settings, SyslogClient& log, int& madeDue) {
    madeDue = 0;
    std::vector<std::string> names;
    std::string error;
    if (!ListIndexNames(settings, names, error)) {
        log.Log((error + ".").c_str(), kSeverityError);
        return false;
    }
    const int64_t now = platform::UnixSeconds();
    const auto files = QueueFolderFiles(settings);
    for (const std::string& name : names) {
        QueueEntry entry;
        // Without a state file the entry is due already.
        if (files.count(name + kStateEnding) == 0 || !entry.Set(settings.queueFolder, name)) {
            continue;
        }
        EntryLock lock;
        if (lock.TryTake(entry.LockPath().c_str()) != EntryLock::Result::Taken) continue;
        KeyValueFile state;
        if (!entry.HasIndex() || !entry.LoadState(state)) continue;
        if (static_cast<int64_t>(state.GetInt(kStateNext)) <= now) continue;  // due already
        state.SetInt(kStateNext, 0);
        if (entry.SaveState(state)) {
            ++madeDue;
        } else {
            log.Log((entry.Id() + ": retry state cannot be written (" + entry.StatePath() + ").")
                        .c_str(),
                    kSeverityError);
        }
    }
    log.Log(("queue flush: " + std::to_string(madeDue) + " entries made due.").c_str(),
            kSeverityInfo);
    QueueRun run(settings, log);
    return run.Run(nullptr);
}

DeleteOutcome DeleteQueueEntry(const RemoteSettings& settings, const std::string& name,
                               SyslogClient& log) {
    QueueEntry entry;
    if (!entry.Set(settings.queueFolder, name)) return DeleteOutcome::BadName;
    if (!entry.HasIndex() && !entry.HasCopy()) return DeleteOutcome::NoSuchEntry;
    EntryLock lock;
    switch (lock.TryTake(entry.LockPath().c_str())) {
        case EntryLock::Result::Busy:
            return DeleteOutcome::Busy;
        case EntryLock::Result::Failed:
            return DeleteOutcome::Failed;
        case EntryLock::Result::Taken:
            break;
    }
    // A copy that finished the entry between our look and our lock leaves only the lock.
    if (!entry.HasIndex() && !entry.HasCopy()) {
        lock.RemoveAndRelease();
        return DeleteOutcome::NoSuchEntry;
    }
    if (entry.HasIndex() && !entry.HasCopy() &&
        entry.AgeSeconds(platform::UnixSeconds()) < kWritingGraceSeconds) {
        lock.Release();
        return DeleteOutcome::BeingWritten;
    }
    if (!entry.Remove()) {
        lock.Release();
        log.Log((entry.Id() + ": queue entry cannot be removed (" + name + ").").c_str(),
                kSeverityError);
        return DeleteOutcome::Failed;
    }
    lock.RemoveAndRelease();
    log.Log((entry.Id() + ": queue entry deleted by the administrator (" + name + ").").c_str(),
            kSeverityInfo);
    return DeleteOutcome::Deleted;
}
