// The server's three process-wide objects: the log client, the settings table and the
// accepted-domain table. A ProcessObjects value constructs them in that order and destroys
// them in reverse order; main holds one around the whole run (after the device root is
// installed, so that config.txt is read from it). The two tables are filled before any other
// thread exists and are never changed in place afterwards: a reload (SIGHUP) publishes new
// tables whole (PublishTables), so threads read them without a lock.
#pragma once

#include <memory>

class SyslogClient;
class ServerSettings;
class KeyValueFile;

// The process-wide log client (facility 2, tag "MAILD" once the server has started).
// Valid while a ProcessObjects exists; without one (unit tests), the objects are made on
// first use and kept to the end of the process.
SyslogClient& ServerLog();
// The settings: built-in defaults with config.txt laid over them.
ServerSettings& Settings();
// The accepted recipient domains, loaded at start from the file that RCPTHOSTS names.
KeyValueFile& RcptHosts();

// Makes `settings` and `rcptHosts` (each may be null: that table stays) the tables that
// Settings() and RcptHosts() return from now on. A thread that is reading the old tables
// goes on safely: replaced tables, and every text they returned, stay valid until the
// ProcessObjects ends. Only on the main thread.
void PublishTables(std::unique_ptr<ServerSettings> settings,
                   std::unique_ptr<KeyValueFile> rcptHosts);

// Owns the three objects. Only one may exist at a time; only on the main thread.
class ProcessObjects {
  public:
    ProcessObjects();
    ~ProcessObjects();
    ProcessObjects(const ProcessObjects&) = delete;
    ProcessObjects& operator=(const ProcessObjects&) = delete;
};
