/*
 * Tells from the environment whether the process runs as a service, and sends state messages to
 * the service manager as single datagrams. The environment's address goes through the same
 * function a direct caller uses, and each message opens and closes its own socket.
 */
#include "platform/service_manager.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

bool RunsAsSystemService() {
    // A variable that is set but empty counts as not set.
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    return set("INVOCATION_ID") && !set("DISPLAY") && !set("WAYLAND_DISPLAY");
}

bool NotifyServiceManager(const char* state) {
    const char* address = std::getenv("NOTIFY_SOCKET");
    if (address == nullptr || address[0] == '\0') return false;
    return NotifyServiceManagerAt(address, state);
}

bool NotifyServiceManagerAt(const char* address, const char* state) {
    if (address == nullptr || state == nullptr) return false;
    const size_t length = std::strlen(address);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    // A path is sent to with its terminating NUL; an abstract name ("@" becomes the leading
    // NUL) is exactly as long as it is.
    if ((address[0] != '/' && address[0] != '@') || length < 2 || length >= sizeof to.sun_path) {
        return false;
    }
    std::memcpy(to.sun_path, address, length);
    // "/run/n" (6 bytes) gives the offset plus 7, its NUL coming from the zeroed structure; "@abc"
    // gives the offset plus 4, with the "@" overwritten by NUL.
    socklen_t toLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    if (address[0] == '@') {
        to.sun_path[0] = '\0';
    } else {
        ++toLength;
    }

    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ssize_t sent;
    do {
        sent = sendto(fd, state, std::strlen(state), MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&to), toLength);
    } while (sent < 0 && errno == EINTR);
    // close may change errno, so the value sendto left is put back for the caller.
    const int saved = errno;
    close(fd);
    errno = saved;
    return sent == static_cast<ssize_t>(std::strlen(state));
}

std::string MonotonicUsecLine() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole microseconds, rounded down: 2 s and 5000999 ns give 2005000.
    const unsigned long long usec = static_cast<unsigned long long>(now.tv_sec) * 1000000ull +
                                    static_cast<unsigned long long>(now.tv_nsec) / 1000ull;
    return "MONOTONIC_USEC=" + std::to_string(usec);
}

}  // namespace platform
