// The start-up check of the places the settings name: each folder the server writes in
// (HOMEDIR, TMPDIR, QUEUEDIR and its index\ folder, POPAUTHDIR) must exist and be writable,
// and the password file (PASSWDFILE) must exist and be readable. Each one that is not is
// logged as an error naming the setting, its value, the host path and the reason; the
// server still starts (a folder may be laid out later), but nobody has to guess why mail
// is refused. Only on the main thread, after the settings are read.
#pragma once

// Logs one line per problem to ServerLog(); returns the number of problems (0: all well).
int CheckSettingsPaths();

// Logs an error line for each malformed entry of RELAYCLIENTS ("RELAYCLIENTS entry
// "<entry>" is not an address or network; ignored."): such an entry lets no client relay.
// Returns the number of such entries.
int CheckRelayClients();
