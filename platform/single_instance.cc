#include "platform/single_instance.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

uint64_t Fnv1a64(const std::string& text) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

std::string Hex64(uint64_t value) {
    char text[17];
    snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// The socket address of a name, in the abstract namespace: the kernel removes it when the
// holder ends, however it ends, so no stale file can keep a new start from running.
// Names too long for the address are replaced by their hash.
socklen_t AddressOf(const std::string& name, struct sockaddr_un& address) {
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::string label = "brevlin-instance:" + name;
    if (label.size() > sizeof address.sun_path - 1)
        label = "brevlin-instance#" + Hex64(Fnv1a64(name));
    memcpy(address.sun_path + 1, label.data(), label.size());
    return static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + label.size());
}

void CloseKeepingErrno(int fd) {
    int saved = errno;
    close(fd);
    errno = saved;
}

}  // namespace

SingleInstance::~SingleInstance() { Release(); }

SingleInstance::Result SingleInstance::Acquire(const std::string& name) {
    Release();
    holderPid_ = 0;
    struct sockaddr_un address;
    const socklen_t length = AddressOf(name, address);

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Result::Failed;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), length) == 0) {
        if (listen(fd, 8) != 0) {
            CloseKeepingErrno(fd);
            return Result::Failed;
        }
        listenFd_ = fd;
        return Result::Acquired;
    }
    if (errno != EADDRINUSE) {
        CloseKeepingErrno(fd);
        return Result::Failed;
    }
    close(fd);

    // Held elsewhere: ask the holder to show itself. The name is held whether or not the
    // request gets through (the holder may be between bind and listen). Abstract names
    // carry no file permissions, so a holder run by another user is not taken for a
    // running copy of ours: that start fails instead of ending quietly.
    int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) return Result::AlreadyRunning;
    Result result = Result::AlreadyRunning;
    if (connect(client, reinterpret_cast<struct sockaddr*>(&address), length) == 0) {
        struct ucred peer = {};
        socklen_t peerLength = sizeof peer;
        const bool known = getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) == 0;
        if (known) holderPid_ = static_cast<int>(peer.pid);
        if (known && peer.uid != geteuid()) {
            errno = EACCES;
            result = Result::Failed;
        } else {
            const char request = 's';
            ssize_t ignored = send(client, &request, 1, MSG_NOSIGNAL);
            (void)ignored;
        }
    }
    CloseKeepingErrno(client);
    return result;
}

bool SingleInstance::TakeShowRequest() {
    if (listenFd_ < 0) return false;
    bool any = false;
    for (;;) {
        int connection = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            break;  // EAGAIN: no more requests waiting
        }
        any = true;
        close(connection);
    }
    return any;
}

void SingleInstance::Release() {
    if (listenFd_ < 0) return;
    close(listenFd_);
    listenFd_ = -1;
}

std::string ScopedInstanceName(const std::string& name, const std::string& folder) {
    std::string real = folder;
    if (char* resolved = realpath(folder.c_str(), nullptr)) {
        real = resolved;
        free(resolved);
    }
    return name + "@" + Hex64(Fnv1a64(real));
}

}  // namespace platform
