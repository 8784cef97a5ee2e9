// The server's three process-wide objects: the log client, the settings table (with the
// typed Config made from it, config.h) and the accepted-domain table. A ProcessObjects value
// constructs them in that order and destroys them in reverse order; main holds one around the whole
// run (after the device root is installed, so that config.txt is read from it). The two tables are
// filled before any other thread exists and are never changed in place afterwards: a reload
// (SIGHUP) publishes new tables whole (PublishTables), so threads read them without a lock.
//
// How long a table lives: a thread reads the tables of its innermost TablesSnapshot, which
// holds them (and every text Get returned from them) until it ends; a conversation runs
// inside one, so it sees one pair of tables from its start to its end and a reload counts
// from the next conversation. A replaced table is freed when the last snapshot holding it
// ends. Outside a snapshot, the thread that publishes (the main thread) reads the current
// tables, and texts it took are valid until its next PublishTables; any other thread keeps
// the pair it first read outside a snapshot for as long as it runs (safe, but it does not
// see reloads: work off the main thread belongs inside a snapshot).
#pragma once

#include <memory>

class SyslogClient;
class ServerSettings;
class KeyValueFile;
struct Config;
struct TableSet;

// The process-wide log client (facility 2, tag "MAILD" once the server has started).
// Valid while a ProcessObjects exists; without one (unit tests), the objects are made on
// first use and kept to the end of the process.
SyslogClient& ServerLog();
// The settings: built-in defaults with config.txt laid over them.
ServerSettings& Settings();
// The typed settings of the tables this thread reads (see above): fields, never a key. The
// reference lives as long as the tables do; hold ConfigSnapshot() to keep it longer.
const Config& CurrentConfig();
// The same Config, held: it stays valid, unchanged, whatever is published meanwhile. Made
// once per conversation (or run) and read without a lock.
std::shared_ptr<const Config> ConfigSnapshot();
// The accepted recipient domains, loaded at start from the file that RCPTHOSTS names.
KeyValueFile& RcptHosts();

// Makes `settings` and `rcptHosts` (each may be null: that table stays) the tables that
// Settings() and RcptHosts() return from now on, to this thread and to every snapshot taken
// later. A snapshot taken before goes on with the old tables, which are freed when the last
// one holding them ends; texts this thread took from them outside a snapshot are no longer
// valid. Only on the main thread.
void PublishTables(std::unique_ptr<ServerSettings> settings,
                   std::unique_ptr<KeyValueFile> rcptHosts);

// Makes the Config anew from the current settings table after it was changed in place
// (test set-ups only, on the thread that changed it, outside any snapshot), and publishes it.
void RemakeConfig();

// While it exists, Settings() and RcptHosts() on the thread that made it return the tables
// that were current when it was made (those of an enclosing snapshot when it is nested),
// and those tables stay valid, whatever is published meanwhile. A scoped object: made and
// ended on one thread, inner ones before outer ones. Cheap (one reference count); make one
// around every conversation and around any other table reading off the main thread.
class TablesSnapshot {
  public:
    TablesSnapshot();
    ~TablesSnapshot();
    TablesSnapshot(const TablesSnapshot&) = delete;
    TablesSnapshot& operator=(const TablesSnapshot&) = delete;

  private:
    std::shared_ptr<const TableSet> held_;
    std::shared_ptr<const TableSet> previous_;
};

// Owns the three objects. Only one may exist at a time; only on the main thread.
class ProcessObjects {
  public:
    ProcessObjects();
    ~ProcessObjects();
    ProcessObjects(const ProcessObjects&) = delete;
    ProcessObjects& operator=(const ProcessObjects&) = delete;
};
