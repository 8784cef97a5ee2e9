/*
 * Reads figures about the running system. Both size queries write their result only on success,
 * while the host name is looked up once and falls back to a fixed text.
 */
#include "platform/system_info.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/store_path.h"

namespace platform {

bool AvailableMemory(uint64_t& bytes) {
    int fd = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[8192];
    size_t used = 0;
    for (;;) {
        // One byte stays free for the terminator that strstr and sscanf need, so at most 8191
        // bytes are read; a read error ends the loop just as the end of the file does.
        ssize_t got = read(fd, text + used, sizeof text - 1 - used);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        used += static_cast<size_t>(got);
        if (used == sizeof text - 1) break;
    }
    close(fd);
    text[used] = '\0';
    const char* line = strstr(text, "MemAvailable:");
    if (line == nullptr) {
        errno = ENOENT;
        return false;
    }
    unsigned long long kib = 0;
    if (sscanf(line, "MemAvailable: %llu kB", &kib) != 1) {
        errno = EINVAL;
        return false;
    }
    bytes = static_cast<uint64_t>(kib) * 1024u;
    return true;
}

bool FreeStorage(const char* path, uint64_t& bytes) {
    std::string host;
    if (!StorePath(path, host)) return false;
    struct statvfs info;
    int result;
    do {
        result = statvfs(host.c_str(), &info);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return false;
    // f_bavail counts units of f_frsize; widening both first keeps the product in 64 bits.
    bytes = static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
    return true;
}

const char* HostName() {
    // Built on the first call, so the returned pointer outlives the call.
    static const std::string name = [] {
        char buffer[256] = {};
        if (gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0')
            return std::string("localhost");
        return std::string(buffer);
    }();
    return name.c_str();
}

}  // namespace platform
