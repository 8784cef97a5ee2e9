/*
 * Carries out one queue tool of the command line and turns its outcome into text and an exit
 * status. RunQueueTool picks a handler by tool: List and Flush work on the whole queue, EachEntry
 * on one named entry or on ALL, Bulk on the entries that match an address. EachEntry collects a
 * yes or no per entry from DeleteOne and HoldOne, while Bulk gets counts back. No lock is taken in
 * these functions: the queue functions they call lock an entry when they change it, and report one
 * they could not take as busy.
 */
#include "rundle/queue_tool_command.h"

#include <cstdio>
#include <string>
#include <vector>

#include "platform/clock.h"

#include "rundle/queue_entry.h"
#include "rundle/queue_tools.h"

namespace {

int List(const RemoteSettings& settings) {
    std::vector<QueueListEntry> entries;
    std::string error;
    if (!ReadQueue(settings, entries, error)) {
        std::fprintf(stderr, "rundle: %s\n", error.c_str());
        return 1;
    }
    // An empty queue is a success too: the listing then says so in one line and the status is 0.
    // The clock is read again here and serves the "next try" column, while the ages were fixed
    // during the read.
    std::fputs(FormatQueueListing(entries, platform::UnixSeconds()).c_str(), stdout);
    return 0;
}

int Flush(const RemoteSettings& settings, SyslogClient& log) {
    int madeDue = 0;
    // The delivery run happens inside this call, in this process, so the command returns after the
    // attempts are over. madeDue is not printed; FlushQueue writes it to the log.
    if (!FlushQueue(settings, log, madeDue)) {
        std::fprintf(stderr, "rundle: the queue folder cannot be read\n");
        return 1;
    }
    // Read after the run, so the number covers whatever still has a readable index, such as
    // deferred entries and held ones.
    std::vector<QueueListEntry> left;
    std::string error;
    if (!ReadQueue(settings, left, error)) left.clear();
    std::printf("Queue flushed: %zu %s left (see rundle --list).\n", left.size(),
                left.size() == 1 ? "entry" : "entries");
    return 0;
}

// Reports one entry's deletion; true when it is gone.
bool DeleteOne(const std::string& entry, const RemoteSettings& settings, SyslogClient& log) {
    switch (DeleteQueueEntry(settings, entry, log)) {
        case DeleteOutcome::Deleted:
            // Success is reported with the id, the form the log lines use; a name that matched
            // nothing is quoted as it was given.
            std::printf("Queue entry %s deleted.\n", MessageId(entry).c_str());
            return true;
        case DeleteOutcome::NoSuchEntry:
            std::fprintf(stderr, "rundle: no queue entry '%s'\n", entry.c_str());
            return false;
        case DeleteOutcome::BadName:
            std::fprintf(stderr, "rundle: '%s' is not a queue entry name\n", entry.c_str());
            return false;
        case DeleteOutcome::Busy:
            std::fprintf(stderr, "rundle: queue entry %s is being delivered right now; try again\n",
                         entry.c_str());
            return false;
        case DeleteOutcome::BeingWritten:
            std::fprintf(stderr,
                         "rundle: queue entry %s is still being written by the server; "
                         "try again\n",
                         entry.c_str());
            return false;
        case DeleteOutcome::Failed:
            std::fprintf(stderr, "rundle: queue entry %s cannot be removed\n", entry.c_str());
            return false;
    }
    // Not reached by the outcomes listed above, which all return. With no default label, a
    // compiler that checks enum switches can point out an outcome added later.
    return false;
}

bool HoldOne(const std::string& entry, bool hold, const RemoteSettings& settings,
             SyslogClient& log) {
    const std::string id = MessageId(entry);
    switch (SetEntryHeld(settings, entry, hold, log)) {
        case HoldOutcome::Changed:
            std::printf("Queue entry %s %s.\n", id.c_str(), hold ? "held" : "released");
            return true;
        // Counts as done, so repeating a hold or a release gives status 0. A second --hold prints
        // "was held already", a --release of a free entry "was not held already".
        case HoldOutcome::Unchanged:
            std::printf("Queue entry %s was %s already.\n", id.c_str(), hold ? "held" : "not held");
            return true;
        case HoldOutcome::NoSuchEntry:
            std::fprintf(stderr, "rundle: no queue entry '%s'\n", entry.c_str());
            return false;
        case HoldOutcome::BadName:
            std::fprintf(stderr, "rundle: '%s' is not a queue entry name\n", entry.c_str());
            return false;
        case HoldOutcome::Busy:
            std::fprintf(stderr, "rundle: queue entry %s is being delivered right now; try again\n",
                         id.c_str());
            return false;
        case HoldOutcome::BeingWritten:
            std::fprintf(stderr,
                         "rundle: queue entry %s is still being written by the server; "
                         "try again\n",
                         id.c_str());
            return false;
        case HoldOutcome::Failed:
            std::fprintf(stderr, "rundle: queue entry %s cannot be changed\n", id.c_str());
            return false;
    }
    return false;
}

// An index or a message copy alone is enough, the same test by which DeleteQueueEntry decides that
// there is no such entry.
bool QueueEntryExists(const RemoteSettings& settings, const std::string& name) {
    QueueEntry entry;
    return entry.Set(settings.queueFolder, name) && (entry.HasIndex() || entry.HasCopy());
}

// --delete, --hold and --release over the entries `word` names (ALL: every one).
int EachEntry(QueueTool tool, const char* word, const RemoteSettings& settings, SyslogClient& log) {
    // A std::string must not be built from a null pointer, so a missing argument becomes an empty
    // word.
    const std::string given = word != nullptr ? word : "";
    std::vector<std::string> names;
    std::string error;
    // Fails for ALL alone, when the index folder cannot be listed. A single word always yields one
    // name, and whether it exists shows when the tool acts on it.
    if (!EntriesNamed(settings, given, names, error)) {
        std::fprintf(stderr, "rundle: %s\n", error.c_str());
        return 1;
    }
    bool allDone = true;
    for (const std::string& name : names) {
        // A failure does not end the loop: the remaining entries still get their turn, and the
        // status tells afterwards that one failed.
        const bool done = tool == QueueTool::Delete
                              ? DeleteOne(name, settings, log)
                              : HoldOne(name, tool == QueueTool::Hold, settings, log);
        // An entry that a run finished while ALL went through is no fault.
        if (!done && !(given == "ALL" && !QueueEntryExists(settings, name))) allDone = false;
    }
    if (given == "ALL" && names.empty()) std::puts("Queue is empty.");
    return allDone ? 0 : 1;
}

// --delete-from and --delete-to.
int Bulk(QueueTool tool, const char* address, const RemoteSettings& settings, SyslogClient& log) {
    const std::string given = address != nullptr ? address : "";
    BulkOutcome outcome;
    // False means that the index folder could not be listed and nothing was changed. Trouble with
    // single entries comes back in the outcome's counts instead.
    const bool read = tool == QueueTool::DeleteFrom
                          ? DeleteEntriesFrom(settings, given, log, outcome)
                          : DeleteRecipientEverywhere(settings, given, log, outcome);
    if (!read) {
        std::fprintf(stderr, "rundle: the queue folder cannot be read\n");
        return 1;
    }
    if (tool == QueueTool::DeleteFrom) {
        std::printf("%d queue %s from <%s> deleted.\n", outcome.changed,
                    outcome.changed == 1 ? "entry" : "entries", given.c_str());
    } else {
        // Counts entries, not addresses: an entry that named the recipient in two spellings adds
        // one.
        std::printf("Recipient <%s> deleted from %d queue %s.\n", given.c_str(), outcome.changed,
                    outcome.changed == 1 ? "entry" : "entries");
    }
    if (outcome.busy > 0) {
        std::fprintf(stderr, "rundle: %d %s being delivered right now; try again\n", outcome.busy,
                     outcome.busy == 1 ? "entry is" : "entries are");
    }
    if (outcome.failed > 0) {
        std::fprintf(stderr, "rundle: %d %s could not be changed\n", outcome.failed,
                     outcome.failed == 1 ? "entry" : "entries");
    }
    // No match at all is still status 0; entries that were busy or failed make it 1, even when
    // others were changed.
    return outcome.busy == 0 && outcome.failed == 0 ? 0 : 1;
}

}  // namespace

int RunQueueTool(QueueTool tool, const char* argument, const RemoteSettings& settings,
                 SyslogClient& log) {
    switch (tool) {
        case QueueTool::List:
            return List(settings);
        case QueueTool::Flush:
            return Flush(settings, log);
        case QueueTool::Delete:
        case QueueTool::Hold:
        case QueueTool::Release:
            return EachEntry(tool, argument, settings, log);
        case QueueTool::DeleteFrom:
        case QueueTool::DeleteTo:
            return Bulk(tool, argument, settings, log);
        // No tool was asked for: the status 2 below keeps this apart from a tool that ran and
        // failed.
        case QueueTool::None:
            break;
    }
    return 2;
}
