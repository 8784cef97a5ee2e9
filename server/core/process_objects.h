// The server's three process-wide objects, constructed before main runs in this order and
// destroyed in reverse order after it returns: the log client, the settings table and the
// accepted-domain table. The two tables are filled before any other thread exists and are
// only read afterwards, so threads read them without a lock.
#pragma once

class SyslogClient;
class ServerSettings;
class KeyValueFile;

// The process-wide log client (facility 2, tag "MAILD" once the server has started).
SyslogClient& ServerLog();
// The settings: built-in defaults with config.txt laid over them.
ServerSettings& Settings();
// The accepted recipient domains, loaded at start from the file that RCPTHOSTS names.
KeyValueFile& RcptHosts();
