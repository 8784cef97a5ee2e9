// The optional SYSLOGPORT setting: moves the log target of this process off port 514
// (which an unprivileged receiver cannot bind on Linux), so tolvane, rundle and the
// viewer can meet on another port. Apply it once the settings are read and before any
// other log client is made: clients made afterwards send to the new port as well.
#pragma once

#include "common/key_value_table.h"

#include "server/log/syslog_client.h"

// Reads SYSLOGPORT from `settings`; when it is a port from 1 to 65535, makes it the target
// port of every log client made from now on and retargets `client` (the process's log,
// made before the settings were read). Returns true when the port was applied; false, with
// nothing changed, when the setting is missing or not a port. Call on the main thread
// before other threads log.
bool ApplySyslogPortSetting(SyslogClient& client, const KeyValueTable& settings);
