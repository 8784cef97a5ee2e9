/*
 * Maps a configured path to its host path, then tests existence, file type and access in that
 * order and returns the first failure as text.
 */
#include "platform/path_check.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/store_path.h"

namespace platform {

std::string PathProblem(const char* path, PathUse use, std::string& hostPath) {
    hostPath.clear();
    if (path == nullptr || *path == '\0') return "not set";
    hostPath = ConfiguredPath(path);
    if (hostPath.empty()) return "not a usable path";
    struct stat st {};
    if (stat(hostPath.c_str(), &st) != 0) return std::strerror(errno);
    if (use == PathUse::WritableFolder) {
        if (!S_ISDIR(st.st_mode)) return "not a folder";
        // Creating a file in a folder needs search permission (X_OK) as well as write permission.
        if (access(hostPath.c_str(), W_OK | X_OK) != 0) return "not writable";
    } else {
        if (!S_ISREG(st.st_mode)) return "not a file";
        if (access(hostPath.c_str(), R_OK) != 0) return "not readable";
    }
    return "";
}

}  // namespace platform
