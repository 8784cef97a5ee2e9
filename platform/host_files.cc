#include "platform/host_files.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/device_root.h"
#include "platform/store_path.h"

namespace platform {

bool ReadOnlyFileHostPath(const char* value, std::string& hostPath, bool& onHost) {
    onHost = false;
    if (value == nullptr || value[0] == '\0') return false;
    struct stat info {};
    if (value[0] == '/' && stat(value, &info) == 0) {
        hostPath = value;
        onHost = true;
        return true;
    }
    std::string full;
    if (std::strpbrk(value, "\\/") == nullptr) full = ProgramFolder();
    full += value;
    const std::string device = ConfiguredPath(full.c_str());
    if (device.empty()) {
        if (value[0] != '/') return false;
        hostPath = value;
        return true;
    }
    // A "/" value on neither side stays as written, for the error to name it.
    hostPath = value[0] == '/' && stat(device.c_str(), &info) != 0 ? std::string(value) : device;
    return true;
}

int OpenBelowRoot(const std::string& hostPath, int flags) {
    const std::string& root = DeviceRoot();
    const std::string prefix = root == "/" ? root : root + "/";
    if (hostPath.compare(0, prefix.size(), prefix) != 0 || hostPath.size() == prefix.size()) {
        errno = EXDEV;
        return -1;
    }
    const int rootFd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) return -1;
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const std::string below = hostPath.substr(prefix.size());
    int fd = static_cast<int>(syscall(SYS_openat2, rootFd, below.c_str(), &how, sizeof how));
    int saved = errno;
    close(rootFd);
    if (fd < 0 && (saved == ENOSYS || saved == EPERM)) {
        // No openat2 (a kernel before 5.6, or a sandbox that forbids it): open, then ask the
        // kernel where the open file is and refuse it when that is not below the root.
        fd = open(hostPath.c_str(), flags | O_CLOEXEC);
        saved = errno;
        if (fd >= 0) {
            char where[4096];
            const std::string link = "/proc/self/fd/" + std::to_string(fd);
            const ssize_t n = readlink(link.c_str(), where, sizeof where - 1);
            if (n <= 0 ||
                std::string(where, static_cast<size_t>(n)).compare(0, prefix.size(), prefix) != 0) {
                close(fd);
                fd = -1;
                saved = EXDEV;
            }
        }
    }
    errno = saved;
    return fd;
}

}  // namespace platform
