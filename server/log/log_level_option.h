// The "--log-level N" option of the server's programs (tolvane, rundle): log lines of
// severity N (0..7) or more severe are also written to standard error
// (SyslogClient::MirrorToStandardError). The server hands its level to the programs it
// starts in the environment variable TOLVANE_LOG_LEVEL, so that a rundle it starts writes
// the same lines to the same standard error (the journal, under systemd). Only on the main
// thread, before other threads run.
#pragma once

enum class LogLevelArgument {
    Other,      // argv[i] is another argument
    Taken,      // the level is in `level`; i has been moved past a separate value
    Malformed,  // the option without a value, or a value that is not one digit 0..7
};

// Reads "--log-level N" or "--log-level=N" at argv[i].
LogLevelArgument TakeLogLevelOption(int argc, char** argv, int& i, int& level);

// The environment variable that carries the level from the server to the programs it starts.
inline constexpr const char kLogLevelVariable[] = "TOLVANE_LOG_LEVEL";

// The level TOLVANE_LOG_LEVEL gives (one digit 0..7), or `fallback` when it is not set or
// holds anything else.
int InheritedLogLevel(int fallback);

// Sets TOLVANE_LOG_LEVEL to `level` (0..7) for every program this process starts from now on.
// False when the environment cannot be changed (or the level is outside 0..7).
[[nodiscard]] bool PassLogLevelToPrograms(int level);

// The option's line in a usage text.
inline constexpr const char kLogLevelUsage[] =
    "  --log-level N  also write log lines of severity N (0-7) or more severe to\n"
    "               standard error; default 4: warnings and errors\n";
