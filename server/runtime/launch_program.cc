#include "server/runtime/launch_program.h"

#include <cstring>

#include "platform/process.h"

int LaunchProgram(const char* programName, const char* argumentText) {
    return LaunchProgram(programName, argumentText, nullptr);
}

int LaunchProgram(const char* programName, const char* argumentText, int* endedFd) {
    if (endedFd != nullptr) *endedFd = -1;
    if (programName == nullptr || programName[0] == '\0') {
        return 0;
    }
    // The program must lie in the server's own folder: a separator would reach elsewhere.
    if (std::strchr(programName, '/') != nullptr || std::strchr(programName, '\\') != nullptr) {
        return 0;
    }
    return platform::StartProgram(programName, argumentText, endedFd) ? 1 : 0;
}
