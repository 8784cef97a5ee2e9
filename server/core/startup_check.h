// The start-up check of the places the settings name: each folder the server writes in
// (HOMEDIR, TMPDIR, QUEUEDIR and its index\ folder, POPAUTHDIR) must exist and be writable,
// and the password file (PASSWDFILE) must exist and be readable. Each one that is not is
// logged as an error naming the setting, its value, the host path and the reason; the
// server still starts (a folder may be laid out later), but nobody has to guess why mail
// is refused. Only on the main thread, after the settings are read.
#pragma once

#include <string>
#include <vector>

struct SettingPathProblem {
    const char* key;  // the setting
    std::string
        text;  // "QUEUEDIR folder \tolvane\queue\ (/host/path/): No such file or directory."
};

// The problems CheckSettingsPaths logs, without logging them (for --check).
std::vector<SettingPathProblem> SettingsPathProblems();

// The system path of a file setting: a bare name lies in the program folder.
std::string SettingFilePath(const char* key);

// Logs one line per problem to ServerLog(); returns the number of problems (0: all well).
int CheckSettingsPaths();

// Logs an error line for each malformed entry of RELAYCLIENTS ("RELAYCLIENTS entry
// "<entry>" is not an address or network; ignored."): such an entry lets no client relay.
// Returns the number of such entries.
int CheckRelayClients();

// Logs the problems of config.txt that the settings load found, each an error naming the
// line ("config.txt line 3: SMTPPROT is not a known setting (did you mean SMTPPORT?)"),
// and a warning when config.txt is missing. Returns the number of problems.
int ReportSettingsProblems();
