// What the server finds wrong with its settings when it starts, beyond the lines of
// config.txt itself (those are ServerSettings::Problems): one list, logged at start and
// printed by `tolvane --check`, so that the check never misses what the start would say.
//   - each folder the server writes in (HOMEDIR, TMPDIR, QUEUEDIR and its index\ folder,
//     POPAUTHDIR) must exist and be writable, and PASSWDFILE must be a readable file: an
//     error, but the server still starts (a folder may be laid out later);
//   - the accepted domains (RCPTHOSTS) that cannot be loaded: a warning, no mail is taken
//     for any local domain;
//   - a certificate and key (TLSCERTFILE, TLSKEYFILE) that are given but cannot serve, or
//     one given without the other: an error that stops the start;
//   - SMTPSPORT or POP3SPORT without a certificate (not listening), SUBMISSIONPORT without
//     one (no login taken there), TLSREQUIREDFORPLAIN Yes without one (no login at all).
// Only on the main thread, after the settings are read.
#pragma once

#include <string>
#include <vector>

struct StartFinding {
    const char* key;    // the setting it comes from
    std::string text;   // "QUEUEDIR folder \tolvane\queue\ (/host/path/): No such file..."
    unsigned severity;  // kSeverityError or kSeverityWarning
    bool stopsStart;    // the server does not start while it holds
    // The line the start logs when it is not `text`: the server's own log line, which
    // admins' filters match ("load rcpthosts file failed."), while --check prints the
    // fuller `text`.
    const char* startLine = nullptr;
};

// The findings of the current Settings(), in the order above.
std::vector<StartFinding> StartFindings();

// The system path of a file setting: a bare name lies in the program folder.
std::string SettingFilePath(const char* key);

// At start: logs the problems of config.txt's lines (each an error naming its line, and a
// warning when config.txt is missing) and every StartFinding at its severity. Returns
// false when the server must not start: config.txt has a problem, or a finding stops the
// start; it has then logged "config.txt has errors: the server does not start." at
// error. Errors are mirrored on standard error at the default --log-level, so whoever
// started the server reads every problem there.
bool ReportStartFindings();
