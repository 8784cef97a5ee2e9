// Re-reading the settings while the server runs (SIGHUP): config.txt is read anew over the
// built-in defaults and the accepted domains anew from the file RCPTHOSTS then names; both
// are published whole (PublishTables): conversations that start afterwards use them, one
// already running goes on with the tables it started with, and the replaced tables are
// freed when the last such conversation ends.
// The password file and the refused-sender file are read at every use and need nothing.
// The TLS certificate and key are read anew (ReloadServerTls): a good pair replaces the one in
// use for new connections, a bad one leaves it. A setting that only takes effect at start
// (the listeners' ports, addresses and pool sizes, the log port) is logged as needing a
// restart when its value changed.
// A config.txt that is missing or has a problem (setting_rules.h) is not applied at all:
// each problem is logged as an error with its line, then "config.txt has errors: not
// applied; the running settings stay." (or "config.txt not found: ..."), and nothing changes.
// Only on the main thread.
#pragma once

// Logs "settings reloaded." (severity 6) at the end, after one warning per setting that
// needs a restart, and "load rcpthosts file failed." (4) when the domains cannot be read
// (the server then goes on with none, as at start). Returns the number of settings that
// need a restart.
int ReloadSettings();
