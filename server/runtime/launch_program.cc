#include "server/runtime/launch_program.h"

#include <cstring>

#include "platform/device_root.h"
#include "platform/process.h"

namespace {

// The device keeps both texts in fixed areas the size of a system path buffer; anything
// that does not fit fails the launch rather than starting something under a cut name or
// argument.
bool FitsTextArea(const char* text) { return std::strlen(text) < platform::kSystemPathBuffer; }

}  // namespace

int LaunchProgram(const char* programName, const char* argumentText) {
    return LaunchProgram(programName, argumentText, nullptr);
}

int LaunchProgram(const char* programName, const char* argumentText, int* endedFd) {
    if (endedFd != nullptr) *endedFd = -1;
    if (programName == nullptr || programName[0] == '\0' || !FitsTextArea(programName)) {
        return 0;
    }
    // The program must lie in the server's own folder: a separator would reach elsewhere.
    if (std::strchr(programName, '/') != nullptr || std::strchr(programName, '\\') != nullptr) {
        return 0;
    }
    if (argumentText != nullptr && !FitsTextArea(argumentText)) {
        return 0;
    }
    return platform::StartProgram(programName, argumentText, endedFd) ? 1 : 0;
}
