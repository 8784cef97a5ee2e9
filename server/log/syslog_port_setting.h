// The optional SYSLOGPORT setting: moves the log target of this process off port 514
// (which an unprivileged receiver cannot bind on Linux), so tolvane, rundle and the
// viewer can meet on another port, or, set to "off", sends no datagrams at all (a service
// whose lines go to the journal, on a machine where no receiver listens). SYSLOGLEVEL
// keeps lines below a severity from being sent at all. Apply it once the settings are
// read and before any other log client is made: clients made afterwards follow it too.
#pragma once

#include "common/key_value_table.h"

#include "server/log/syslog_client.h"

// Reads SYSLOGPORT from `settings`; when it is a port from 1 to 65535, makes it the target
// port of every log client made from now on and retargets `client` (the process's log,
// made before the settings were read); "off" (letter case ignored) stops every client of
// the process from sending datagrams (SyslogClient::kNoDatagrams). Applies SYSLOGLEVEL as
// well (ApplySyslogLevelSetting), so every program that reads its log settings here
// honours both. Returns true when the port or "off" was applied; false, with the target
// unchanged, when the setting is missing or neither. Call on the main thread before other
// threads log.
bool ApplySyslogPortSetting(SyslogClient& client, const KeyValueTable& settings);

// The SYSLOGLEVEL setting: the least severe level (one digit, 0..7) of the lines this
// process sends as datagrams (SyslogClient::SetSendLevel). Missing or empty, the level is
// 7, every line; a value that is not one digit 0..7 also leaves 7 (--check reports it).
// Returns the level applied. Thread safe; may be applied again when the settings are
// read anew.
unsigned ApplySyslogLevelSetting(const KeyValueTable& settings);

// The level a SYSLOGLEVEL value stands for: 0..7 for one digit, -1 for anything else
// (null or empty included).
int ParseSyslogLevel(const char* value);
