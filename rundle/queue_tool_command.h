// The command-line side of the queue tools: runs `rundle --list`, `--flush` or
// `--delete ENTRY`, prints the result on standard output (faults on standard error) and
// gives the exit status: 0 done, 1 failed (no such entry, entry busy, queue unreadable).
// Main thread only.
#pragma once

#include "rundle/remote_settings.h"

class SyslogClient;

enum class QueueTool { None, List, Flush, Delete };

// `entryName` is the entry for Delete and ignored otherwise.
int RunQueueTool(QueueTool tool, const char* entryName, const RemoteSettings& settings,
                 SyslogClient& log);
