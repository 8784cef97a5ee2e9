#include "rundle/queue_tool_command.h"

#include <cstdio>
#include <string>
#include <vector>

#include "platform/clock.h"

#include "rundle/queue_tools.h"

namespace {

int List(const RemoteSettings& settings) {
    std::vector<QueueListEntry> entries;
    std::string error;
    if (!ReadQueue(settings, entries, error)) {
        std::fprintf(stderr, "rundle: %s\n", error.c_str());
        return 1;
    }
    std::fputs(FormatQueueListing(entries, platform::UnixSeconds()).c_str(), stdout);
    return 0;
}

int Flush(const RemoteSettings& settings, SyslogClient& log) {
    int madeDue = 0;
    if (!FlushQueue(settings, log, madeDue)) {
        std::fprintf(stderr, "rundle: the queue folder cannot be read\n");
        return 1;
    }
    std::vector<QueueListEntry> left;
    std::string error;
    if (!ReadQueue(settings, left, error)) left.clear();
    std::printf("Queue flushed: %zu %s left (see rundle --list).\n", left.size(),
                left.size() == 1 ? "entry" : "entries");
    return 0;
}

int Delete(const char* name, const RemoteSettings& settings, SyslogClient& log) {
    const std::string entry = name != nullptr ? name : "";
    switch (DeleteQueueEntry(settings, entry, log)) {
        case DeleteOutcome::Deleted:
            std::printf("Queue entry %s deleted.\n", entry.c_str());
            return 0;
        case DeleteOutcome::NoSuchEntry:
            std::fprintf(stderr, "rundle: no queue entry named '%s'\n", entry.c_str());
            return 1;
        case DeleteOutcome::BadName:
            std::fprintf(stderr, "rundle: '%s' is not a queue entry name\n", entry.c_str());
            return 1;
        case DeleteOutcome::Busy:
            std::fprintf(stderr, "rundle: queue entry %s is being delivered right now; try again\n",
                         entry.c_str());
            return 1;
        case DeleteOutcome::BeingWritten:
            std::fprintf(stderr,
                         "rundle: queue entry %s is still being written by the server; "
                         "try again\n",
                         entry.c_str());
            return 1;
        case DeleteOutcome::Failed:
            std::fprintf(stderr, "rundle: queue entry %s cannot be removed\n", entry.c_str());
            return 1;
    }
    return 1;
}

}  // namespace

int RunQueueTool(QueueTool tool, const char* entryName, const RemoteSettings& settings,
                 SyslogClient& log) {
    switch (tool) {
        case QueueTool::List:
            return List(settings);
        case QueueTool::Flush:
            return Flush(settings, log);
        case QueueTool::Delete:
            return Delete(entryName, settings, log);
        case QueueTool::None:
            break;
    }
    return 2;
}
