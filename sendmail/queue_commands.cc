/*
 * Finds the folder of the running executable and replaces the process with the rundle that lies
 * there. RunRundle checks the folder first, then gives up root where another user owns the tolvane
 * folder, and calls execv last. A successful execv does not return, so control comes back to the
 * caller with a failure and its text in `error`.
 */
#include "sendmail/queue_commands.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sendmail/sendmail_options.h"

std::string OwnProgramFolder() {
    char path[PATH_MAX];
    // readlink writes no terminating null, so the string is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return "";
    std::string folder(path, static_cast<size_t>(length));
    const size_t slash = folder.rfind('/');
    if (slash == std::string::npos) return "";
    // "/usr/sbin/sendmail" gives "/usr/sbin"; "/sendmail" keeps its slash and gives "/".
    folder.resize(slash == 0 ? 1 : slash);
    return folder;
}

namespace {

// Root becomes the owner of `root`/tolvane when that is another user. False, with `error`
// set, when the folder cannot be examined or the change fails (rundle is then not run).
bool BecomeServerUser(const std::string& root, std::string& error) {
    if (geteuid() != 0) return true;
    const std::string home = root + "/tolvane";
    struct stat info {};
    if (stat(home.c_str(), &info) != 0) {
        error = "cannot examine " + home + ": " + std::strerror(errno);
        return false;
    }
    if (info.st_uid == 0) return true;
    // The order matters: after setuid the process lacks the privilege to change its groups.
    if (setgroups(0, nullptr) != 0 || setgid(info.st_gid) != 0 || setuid(info.st_uid) != 0) {
        error = "cannot become the owner of " + home + " (uid " + std::to_string(info.st_uid) +
                "): " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

int RunRundle(const std::string& folder, const std::string& root, const char* toolOption,
              std::string& error) {
    if (folder.empty()) {
        error = "cannot tell the folder of this program, where rundle lies";
        return kExitUnavailable;
    }
    if (!BecomeServerUser(root, error)) return kExitUnavailable;
    const std::string program = folder + (folder == "/" ? "" : "/") + "rundle";
    // argv needs writable char pointers, hence the copies.
    std::string rootCopy = root;
    std::string toolCopy = toolOption;
    char name[] = "rundle";
    char rootOption[] = "--root";
    char* argv[] = {name, rootOption, rootCopy.data(), toolCopy.data(), nullptr};
    execv(program.c_str(), argv);
    error = "cannot start " + program + ": " + std::strerror(errno);
    return kExitUnavailable;
}
