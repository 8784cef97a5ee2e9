// The command-line side of the queue tools: runs `rundle --list`, `--flush`,
// `--delete ID|ALL`, `--delete-from ADDRESS`, `--delete-to ADDRESS`, `--hold ID|ALL` or
// `--release ID|ALL`, prints the result on standard output (faults on standard error) and
// gives the exit status: 0 done, 1 failed (no such entry, an entry busy, queue unreadable).
// Main thread only.
#pragma once

#include "rundle/remote_settings.h"

class SyslogClient;

enum class QueueTool { None, List, Flush, Delete, DeleteFrom, DeleteTo, Hold, Release };

// `argument` is the entry word (id, name or ALL) or the address the tool takes; ignored by
// List and Flush.
int RunQueueTool(QueueTool tool, const char* argument, const RemoteSettings& settings,
                 SyslogClient& log);
