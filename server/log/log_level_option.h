// The "--log-level N" option of the server's programs (tolvane, rundle): log lines of
// severity N (0..7) or more severe are also written to standard error
// (SyslogClient::MirrorToStandardError). Pure function; only on the main thread.
#pragma once

enum class LogLevelArgument {
    Other,      // argv[i] is another argument
    Taken,      // the level is in `level`; i has been moved past a separate value
    Malformed,  // the option without a value, or a value that is not one digit 0..7
};

// Reads "--log-level N" or "--log-level=N" at argv[i].
LogLevelArgument TakeLogLevelOption(int argc, char** argv, int& i, int& level);

// The option's line in a usage text.
inline constexpr const char kLogLevelUsage[] =
    "  --log-level N  also write log lines of severity N (0-7) or more severe to\n"
    "               standard error; default 4: warnings and errors\n";
