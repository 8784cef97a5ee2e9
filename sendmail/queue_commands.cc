#include "sendmail/queue_commands.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <unistd.h>

#include "sendmail/sendmail_options.h"

std::string OwnProgramFolder() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return "";
    std::string folder(path, static_cast<size_t>(length));
    const size_t slash = folder.rfind('/');
    if (slash == std::string::npos) return "";
    folder.resize(slash == 0 ? 1 : slash);
    return folder;
}

int RunRundle(const std::string& folder, const std::string& root, const char* toolOption,
              std::string& error) {
    if (folder.empty()) {
        error = "cannot tell the folder of this program, where rundle lies";
        return kExitUnavailable;
    }
    const std::string program = folder + (folder == "/" ? "" : "/") + "rundle";
    std::string rootCopy = root;
    std::string toolCopy = toolOption;
    char name[] = "rundle";
    char rootOption[] = "--root";
    char* argv[] = {name, rootOption, rootCopy.data(), toolCopy.data(), nullptr};
    execv(program.c_str(), argv);
    error = "cannot start " + program + ": " + std::strerror(errno);
    return kExitUnavailable;
}
