/*
 * Reads and changes queue entries for the administrator's tools while the server and other copies
 * of rundle may be working in the same folders. Reading goes without locks: ReadQueue combines one
 * listing of the folder with the entry files and leaves out entries that vanish meanwhile. The
 * changing functions try an entry's EntryLock without waiting, look again at what they found
 * before it, and then write or remove. What happened goes back as an outcome or as counts, and
 * changes are logged. FlushQueue also runs a delivery pass, after its own locks have ended.
 */
#include "rundle/queue_tools.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "platform/clock.h"
#include "platform/files.h"

#include "common/key_value_file.h"
#include "common/string_routines.h"

#include "server/log/syslog_client.h"

#include "rundle/entry_lock.h"
#include "rundle/queue_entry.h"
#include "rundle/queue_run.h"
#include "rundle/retry_state.h"

#include "smtpclient/printable_text.h"

namespace {

// The server moves the index into place just before it writes the copy; an index alone
// that is younger than this is taken as still being written.
constexpr int64_t kWritingGraceSeconds = 60;

// Per-recipient facts lie in the state file under prefix plus address. The address must be spelled
// as in the index, so callers pass the index's own key and not what the administrator typed.
std::string StateKey(const char* prefix, const char* address) {
    return prefix + std::string(address);
}

bool ListIndexNames(const RemoteSettings& settings, std::vector<std::string>& names,
                    std::string& error) {
    std::vector<platform::FolderEntry> found;
    const std::string indexFolder = settings.queueFolder + "index/";
    if (!platform::ListFolder(indexFolder.c_str(), found)) {
        error = "queue index folder cannot be read (" + indexFolder + ")";
        return false;
    }
    // Cleared after the folder has been read, so a failure leaves the caller's list as it was.
    names.clear();
    for (const platform::FolderEntry& e : found) {
        if (!e.isFolder) names.push_back(e.name);
    }
    // Gives the tools a fixed name order, whatever order the file system returns.
    std::sort(names.begin(), names.end());
    return true;
}

// As ListIndexNames, for the tools that change the queue: a folder that cannot be read is
// logged as an error.
bool ListIndexNamesOrLog(const RemoteSettings& settings, std::vector<std::string>& names,
                         SyslogClient& log) {
    std::string error;
    if (ListIndexNames(settings, names, error)) return true;
    log.Log((error + ".").c_str(), kSeverityError);
    return false;
}

// The files of the queue folder by name. Looking up a file that is missing costs a scan
// of the whole folder (names are matched ignoring case), so the tools look at one listing
// instead of probing each entry's copy and state.
std::unordered_map<std::string, platform::FolderEntry> QueueFolderFiles(
    const RemoteSettings& settings) {
    std::vector<platform::FolderEntry> found;
    std::unordered_map<std::string, platform::FolderEntry> files;
    // An unreadable folder gives an empty map, which callers cannot tell from a folder without
    // files: ReadQueue then shows entries as having no copy, and FlushQueue changes no retry time
    // before its run.
    if (!platform::ListFolder(settings.queueFolder.c_str(), found)) return files;
    for (platform::FolderEntry& e : found) {
        // The key is copied from e.name before the rest of e is moved, because a pair builds its
        // first member first.
        if (!e.isFolder) files.emplace(e.name, std::move(e));
    }
    return files;
}

}  // namespace

// Shows at most two units and cuts the rest off instead of rounding: 59 gives "59s", 3599 gives
// "59m", 5430 gives "1h30m" and 90000 gives "1d01h". The second unit has two digits, so 3660 is
// "1h01m".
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
    // Taken after the index names, so an entry finished in between may be listed without its copy;
    // loading its recipients then decides whether it is shown.
    const auto files = QueueFolderFiles(settings);
    for (const std::string& name : names) {
        QueueEntry entry;
        if (!entry.Set(settings.queueFolder, name)) continue;  // an index being written
        KeyValueFile recipients;
        if (!entry.LoadRecipients(recipients)) continue;  // finished while we looked
        QueueListEntry item;
        item.name = name;
        const auto copy = files.find(name);
        // The copy arrives after the index, so its presence marks an entry that the server has
        // finished handing over.
        item.complete = copy != files.end();
        if (item.complete) {
            // The age counts from the last write of the copy; a clock that was set back gives 0,
            // not a negative age.
            item.ageSeconds = std::max<int64_t>(now - copy->second.lastWrite, 0);
            item.size = static_cast<int64_t>(copy->second.size);
            item.senderKnown = entry.ReadSender(item.sender);
        } else {
            item.ageSeconds = std::max<int64_t>(entry.AgeSeconds(now), 0);
        }
        KeyValueFile state;
        // Looking in the map first spares a folder scan for entries without a state file. Clearing
        // after a failed load keeps half-read values out of the listing.
        if (files.count(name + kStateEnding) == 0 || !entry.LoadState(state)) state.Clear();
        item.nextTry = state.GetInt(kStateNext);
        item.attempts = state.GetInt(kStateAttempts);
        // The key's presence alone means held; its value is the time at which the hold began.
        item.held = state.Get(kStateHeld) != nullptr;
        for (const char* r = recipients.First(); r != nullptr; r = recipients.Next(r)) {
            QueuedRecipient recipient;
            recipient.address = r;
            // A stored refusal marks the recipient as refused for good, and its reply takes
            // precedence over the last temporary error. With neither key the text stays empty,
            // which the listing shows as "not tried yet".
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
        // Recipients are still listed below for such an entry, as they come from the index and not
        // from the copy.
        if (!e.complete) {
            out += "  (no message copy: being written or undone)\n";
        } else {
            if (e.size >= 0) out += "  " + std::to_string(e.size) + " bytes";
            out += e.senderKnown ? "  from <" + PrintableLine(e.sender) + ">"
                                 : std::string("  sender unreadable");
            if (e.held) out += "  HELD";
            out += "\n";
        }
        // The retry time belongs to the entry, so its recipients share this text. With now at 1000
        // and nextTry at 4600 it reads "in 1h00m"; a time equal to now is already "now".
        const std::string next =
            e.nextTry <= now ? std::string("now") : "in " + FormatSpan(e.nextTry - now);
        for (const QueuedRecipient& r : e.recipients) {
            out += "    " + PrintableLine(r.address) + "  ";
            // Tested before the hold, because a refused recipient is not tried again: what remains
            // for it is the bounce, and a hold delays that as well.
            if (r.refused) {
                out += std::string(e.held ? "refused, bounce held: " : "refused, bounce due: ") +
                       PrintableLine(r.lastError);
            } else if (e.held) {
                // Prints the release command with the entry's id filled in, ready to be typed.
                out += "held (rundle --release " + MessageId(PrintableLine(e.name)) + ")  ";
                out += r.lastError.empty() ? std::string("not tried yet")
                                           : "last error: " + PrintableLine(r.lastError);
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

// Makes waiting entries due, then runs a delivery pass and returns its result. True therefore
// means that the pass could list the queue, not that the mail was delivered.
bool FlushQueue(const RemoteSettings& settings, SyslogClient& log, int& madeDue) {
    madeDue = 0;
    std::vector<std::string> names;
    if (!ListIndexNamesOrLog(settings, names, log)) return false;
    const int64_t now = platform::UnixSeconds();
    const auto files = QueueFolderFiles(settings);
    for (const std::string& name : names) {
        QueueEntry entry;
        // Without a state file the entry is due already.
        if (files.count(name + kStateEnding) == 0 || !entry.Set(settings.queueFolder, name)) {
            continue;
        }
        EntryLock lock;
        // An entry that cannot be locked is passed over without a message: whoever holds it is
        // working on it now, or its copy is gone.
        if (lock.TryTake(entry.CopyPath()) != EntryLock::Result::Taken) continue;
        KeyValueFile state;
        // Checked under the lock, because the listing is older than it: another copy of rundle may
        // have finished the entry in between.
        if (!entry.HasIndex() || !entry.LoadState(state)) continue;
        if (state.Get(kStateHeld) != nullptr) continue;                       // held stays held
        if (static_cast<int64_t>(state.GetInt(kStateNext)) <= now) continue;  // due already
        // Zero lies before any current time, so the run below finds the entry due whatever the
        // clock does meanwhile.
        state.SetInt(kStateNext, 0);
        if (entry.SaveState(state)) {
            ++madeDue;
        } else {
            // The entry then keeps its old schedule and is not counted; the flush goes on with the
            // others.
            log.Log((entry.Id() + ": retry state cannot be written (" + entry.StatePath() + ").")
                        .c_str(),
                    kSeverityError);
        }
    }
    log.Log(("queue flush: " + std::to_string(madeDue) + " entries made due.").c_str(),
            kSeverityInfo);
    // The locks taken above ended with their loop turns. That matters because an flock held
    // through another descriptor shuts out the same process too, and the run has to lock these
    // entries itself.
    QueueRun run(settings, log);
    return run.Run(nullptr);
}

// Removes an entry whether it is due, waiting or held, without a bounce. An entry under delivery
// is left alone and reported as Busy.
DeleteOutcome DeleteQueueEntry(const RemoteSettings& settings, const std::string& name,
                               SyslogClient& log) {
    QueueEntry entry;
    if (!entry.Set(settings.queueFolder, name)) return DeleteOutcome::BadName;
    // A copy without an index passes this test and can be removed as well.
    if (!entry.HasIndex() && !entry.HasCopy()) return DeleteOutcome::NoSuchEntry;
    EntryLock lock;
    switch (lock.TryTake(entry.CopyPath())) {
        case EntryLock::Result::Busy:
            return DeleteOutcome::Busy;
        case EntryLock::Result::Failed:
            return DeleteOutcome::Failed;
        case EntryLock::Result::Missing:
            // Finished by a copy of rundle meanwhile, or an index without its copy: one
            // the server may still be writing, or an orphan that nobody can lock.
            if (!entry.HasIndex()) return DeleteOutcome::NoSuchEntry;
            // An index 20 seconds old without a copy is left to the server. From 60 seconds on it
            // counts as an orphan and is removed without a lock, since the file that would carry
            // the lock does not exist.
            if (entry.AgeSeconds(platform::UnixSeconds()) < kWritingGraceSeconds) {
                return DeleteOutcome::BeingWritten;
            }
            break;
        case EntryLock::Result::Taken:
            break;
    }
    // Done while the lock is held, so no other copy of rundle can start sending the message as its
    // files go.
    if (!entry.Remove()) {
        log.Log((entry.Id() + ": queue entry cannot be removed (" + name + ").").c_str(),
                kSeverityError);
        return DeleteOutcome::Failed;
    }
    lock.Release();
    log.Log((entry.Id() + ": queue entry deleted by the administrator (" + name + ").").c_str(),
            kSeverityInfo);
    return DeleteOutcome::Deleted;
}

bool EntriesNamed(const RemoteSettings& settings, const std::string& word,
                  std::vector<std::string>& names, std::string& error) {
    names.clear();
    // Matched exactly, in capitals; "all" is treated as the name of an entry.
    if (word == "ALL") return ListIndexNames(settings, names, error);
    // The id as the log writes it names "ID.txt"; a name as --list shows it stands as it is.
    QueueEntry entry;
    const std::string withEnding = word + ".txt";
    // A word that MessageId leaves unchanged has no ending, so it may be an id: "abc" becomes
    // "abc.txt" if such an entry has an index or a copy. Otherwise the word goes back as given,
    // and the later error quotes what the administrator typed.
    if (MessageId(word) == word && entry.Set(settings.queueFolder, withEnding) &&
        (entry.HasIndex() || entry.HasCopy())) {
        names.push_back(withEnding);
    } else {
        names.push_back(word);
    }
    return true;
}

namespace {

// Sorts one deletion into the totals. An entry still being written counts as busy because a later
// try may succeed.
void Count(DeleteOutcome outcome, BulkOutcome& bulk) {
    switch (outcome) {
        case DeleteOutcome::Deleted:
            ++bulk.changed;
            break;
        case DeleteOutcome::Busy:
        case DeleteOutcome::BeingWritten:
            ++bulk.busy;
            break;
        case DeleteOutcome::Failed:
            ++bulk.failed;
            break;
        // Counted nowhere: the entry is gone, which is what was asked for, so it must not turn the
        // command's status into a failure.
        case DeleteOutcome::NoSuchEntry:  // finished meanwhile
        case DeleteOutcome::BadName:
            break;
    }
}

}  // namespace

bool DeleteEntriesFrom(const RemoteSettings& settings, const std::string& sender, SyslogClient& log,
                       BulkOutcome& outcome) {
    outcome = BulkOutcome();
    std::vector<std::string> names;
    if (!ListIndexNamesOrLog(settings, names, log)) return false;
    // "<>" is how SMTP writes the null sender that bounces carry; it is compared here as an empty
    // address.
    const std::string wanted = sender == "<>" ? std::string() : sender;
    for (const std::string& name : names) {
        QueueEntry entry;
        std::string from;
        // An entry whose sender cannot be read is neither deleted nor counted, as nothing shows
        // that it matches.
        if (!entry.Set(settings.queueFolder, name) || !entry.ReadSender(from)) continue;
        // Case is ignored in the whole address, the part before the @ included, and the match is
        // never partial.
        if (from.size() != wanted.size() || StrICmp(from.c_str(), wanted.c_str()) != 0) continue;
        // The sender was read without a lock; DeleteQueueEntry takes the lock and checks again
        // that the entry is there.
        Count(DeleteQueueEntry(settings, name, log), outcome);
    }
    return true;
}

bool DeleteRecipientEverywhere(const RemoteSettings& settings, const std::string& address,
                               SyslogClient& log, BulkOutcome& outcome) {
    outcome = BulkOutcome();
    std::vector<std::string> names;
    if (!ListIndexNamesOrLog(settings, names, log)) return false;
    for (const std::string& name : names) {
        QueueEntry entry;
        if (!entry.Set(settings.queueFolder, name)) continue;
        KeyValueFile recipients;
        if (!entry.LoadRecipients(recipients)) continue;
        // A first look without the lock, so entries that do not name the recipient are never
        // locked and a running delivery of them is not disturbed. It keeps the index's own
        // spellings, since the keys below are built from them; two that differ in case are both
        // collected.
        std::vector<std::string> matching;
        for (const char* r = recipients.First(); r != nullptr; r = recipients.Next(r)) {
            if (StrICmp(r, address.c_str()) == 0) matching.emplace_back(r);
        }
        if (matching.empty()) continue;
        EntryLock lock;
        const EntryLock::Result taken = lock.TryTake(entry.CopyPath());
        if (taken == EntryLock::Result::Busy || taken == EntryLock::Result::Missing) {
            // Missing: being written (or finished) right now; worth another try either way.
            if (entry.HasIndex()) ++outcome.busy;
            continue;
        }
        KeyValueFile state;
        // The recipients are loaded a second time, now under the lock. A run may have delivered to
        // one of them since the first look and taken it out; saving the older list would put it
        // back and send the message twice.
        if (taken != EntryLock::Result::Taken || !entry.LoadRecipients(recipients) ||
            !entry.LoadState(state)) {
            ++outcome.failed;
            continue;
        }
        for (const std::string& r : matching) {
            recipients.Remove(r.c_str());
            // The recipient's replies go with it, so the state file keeps nothing about an address
            // that the index no longer holds.
            for (const char* prefix : {kStateFailedPrefix, kStateLastPrefix, kStateRemotePrefix}) {
                state.Remove(StateKey(prefix, r.c_str()).c_str());
            }
        }
        // Without recipients there is nothing left to send, so the whole entry is removed instead
        // of saving an empty index.
        const bool emptied = recipients.IsEmpty();
        const bool saved =
            emptied ? entry.Remove() : entry.SaveRecipients(recipients) && entry.SaveState(state);
        if (!saved) {
            ++outcome.failed;
            log.Log((entry.Id() + ": queue index cannot be rewritten (" + entry.IndexPath() + ").")
                        .c_str(),
                    kSeverityError);
            continue;
        }
        ++outcome.changed;
        log.Log((entry.Id() + ": recipient (" + address + ") deleted by the administrator" +
                 (emptied ? "; queue entry deleted (" + name + ")." : "."))
                    .c_str(),
                kSeverityInfo);
    }
    return true;
}

// Sets or ends a hold in the entry's state file, under the entry's lock, so an entry under
// delivery cannot be held until that run lets it go.
HoldOutcome SetEntryHeld(const RemoteSettings& settings, const std::string& name, bool hold,
                         SyslogClient& log) {
    QueueEntry entry;
    if (!entry.Set(settings.queueFolder, name)) return HoldOutcome::BadName;
    EntryLock lock;
    switch (lock.TryTake(entry.CopyPath())) {
        case EntryLock::Result::Busy:
            return HoldOutcome::Busy;
        case EntryLock::Result::Missing:
            // No age limit applies here, unlike in deletion: without a copy there is nothing to
            // lock, so an index alone is reported as being written however old it is.
            return entry.HasIndex() ? HoldOutcome::BeingWritten : HoldOutcome::NoSuchEntry;
        case EntryLock::Result::Failed:
            return HoldOutcome::Failed;
        case EntryLock::Result::Taken:
            break;
    }
    // The lock proves that the copy exists, not the index; a copy left alone is not an entry that
    // can be held.
    if (!entry.HasIndex()) return HoldOutcome::NoSuchEntry;
    KeyValueFile state;
    if (!entry.LoadState(state)) return HoldOutcome::Failed;
    const int64_t now = platform::UnixSeconds();
    const char* since = state.Get(kStateHeld);
    // True when the entry is already as asked: a hold with a start time present, or a release
    // without one. Nothing is written then, so a repeated hold keeps its first start time.
    if ((since != nullptr) == hold) return HoldOutcome::Unchanged;
    if (hold) {
        // Stores the start of the hold rather than a plain mark, because the release works out its
        // length from it.
        state.SetInt(kStateHeld, static_cast<uint32_t>(now));
    } else {
        // Adds this hold to the earlier ones: held at 1000 and released at 4600 gives 3600, and
        // with 600 from before the total is 4200. A clock set back adds 0. The start time must be
        // read before the key is removed below.
        const int64_t heldFor = std::max<int64_t>(now - state.GetInt(kStateHeld), 0);
        state.SetInt(kStateHeldSeconds,
                     static_cast<uint32_t>(state.GetInt(kStateHeldSeconds) + heldFor));
        state.Remove(kStateHeld);
        state.SetInt(kStateNext, 0);  // due at once
    }
    // The changes above were made in memory; this one save writes the hold, the total and the
    // retry time together.
    if (!entry.SaveState(state)) {
        log.Log(
            (entry.Id() + ": retry state cannot be written (" + entry.StatePath() + ").").c_str(),
            kSeverityError);
        return HoldOutcome::Failed;
    }
    log.Log((entry.Id() + (hold ? ": queue entry held" : ": queue entry released") +
             " by the administrator (" + name + ").")
                .c_str(),
            kSeverityInfo);
    return HoldOutcome::Changed;
}
