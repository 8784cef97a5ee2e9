// The journal's entries as `journalctl -o json` writes them, one JSON object a line. Only
// the fields a log line is made of are read (__REALTIME_TIMESTAMP, _HOSTNAME,
// SYSLOG_IDENTIFIER, _PID, MESSAGE); MESSAGE as a text (a message the journal keeps as an
// array of bytes is none). No state; any thread.
#pragma once

#include <string>
#include <string_view>

// Turns one JSON line into the syslog line it stands for, "YYYY-MM-DDThh:mm:ss HOST
// IDENT[PID]: MESSAGE" (local time; "localhost" and "journal" for a missing host or
// identifier, no [PID] without one), which ParseLogLine reads like journalctl -o short-iso.
// False, `line` unchanged, when `json` is no object with a MESSAGE text.
bool JournalJsonToLine(std::string_view json, std::string* line);
