/*
 * Reads the log level from the command line or the environment and passes it on, in both places as
 * a single digit.
 */
#include "server/log/log_level_option.h"

#include <cstdlib>
#include <cstring>

LogLevelArgument TakeLogLevelOption(int argc, char** argv, int& i, int& level) {
    const char* value = nullptr;
    if (std::strcmp(argv[i], "--log-level") == 0) {
        if (i + 1 >= argc) return LogLevelArgument::Malformed;
        // Moving i here lets the caller's loop step over the value.
        value = argv[++i];
    } else if (std::strncmp(argv[i], "--log-level=", 12) == 0) {
        value = argv[i] + 12;
    } else {
        return LogLevelArgument::Other;
    }
    // The order of tests matters: an empty value fails at value[0], so value[1] is read only after
    // a digit; "10" fails there.
    if (value[0] < '0' || value[0] > '7' || value[1] != '\0') return LogLevelArgument::Malformed;
    level = value[0] - '0';
    return LogLevelArgument::Taken;
}

int InheritedLogLevel(int fallback) {
    const char* value = std::getenv(kLogLevelVariable);
    if (value == nullptr || value[0] < '0' || value[0] > '7' || value[1] != '\0') return fallback;
    return value[0] - '0';
}

bool PassLogLevelToPrograms(int level) {
    if (level < 0 || level > 7) return false;
    const char digit[2] = {static_cast<char>('0' + level), '\0'};
    // The 1 replaces a level this process itself inherited.
    return setenv(kLogLevelVariable, digit, 1) == 0;
}
