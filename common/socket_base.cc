#include "common/socket_base.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

namespace {

bool SetNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

SocketBase::SocketBase(int type) : type_(type) {}

SocketBase::SocketBase(AttachHandle accepted) : handle_(accepted.handle) {
    if (handle_ != -1) SetNonBlocking(handle_);
}

SocketBase::~SocketBase() { CloseSocket(); }

void SocketBase::Close() { CloseSocket(); }

void SocketBase::CloseSocket() {
    if (handle_ == -1) return;
    shutdown(handle_, SHUT_RDWR);
    close(handle_);
    handle_ = -1;
}

void SocketBase::SetHandle(int handle) {
    if (handle_ != -1 && handle_ != handle) CloseSocket();
    handle_ = handle;
}

void SocketBase::SetTimeout(int seconds, int microseconds) {
    timeoutSeconds_ = seconds < 0 ? 0 : seconds;
    timeoutMicroseconds_ = microseconds < 0 ? 0 : microseconds;
}

int SocketBase::WaitFor(short events, short* revents) {
    using Clock = std::chrono::steady_clock;
    // Round microseconds up: a 100-microsecond wait must still give the socket a chance.
    long long totalMs = static_cast<long long>(timeoutSeconds_) * 1000 +
                        (static_cast<long long>(timeoutMicroseconds_) + 999) / 1000;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(totalMs);
    pollfd entry{};
    entry.fd = handle_;
    entry.events = events;
    for (;;) {
        long long leftMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (leftMs < 0) leftMs = 0;
        if (leftMs > 0x7FFFFFFF) leftMs = 0x7FFFFFFF;
        entry.revents = 0;
        int result = poll(&entry, 1, static_cast<int>(leftMs));
        if (result < 0 && errno == EINTR) continue;
        if (revents != nullptr) *revents = entry.revents;
        return result;
    }
}

int SocketBase::WaitReadable() { return WaitFor(POLLIN, nullptr); }

int SocketBase::Receive(char* buffer, int size, int flags) {
    return ReceiveFrom(buffer, size, flags, nullptr, nullptr);
}

int SocketBase::ReceiveFrom(char* buffer, int size, int flags, sockaddr* address,
                            socklen_t* addressLength) {
    if (handle_ == -1 || buffer == nullptr || size < 0) return -1;
    short revents = 0;
    int ready = WaitFor(POLLIN, &revents);
    if (ready <= 0) return ready;
    // A hang-up or error makes the descriptor readable too: recv then reports it.
    if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) return -1;
    ssize_t got = address != nullptr ? recvfrom(handle_, buffer, static_cast<size_t>(size), flags,
                                                address, addressLength)
                                     : recv(handle_, buffer, static_cast<size_t>(size), flags);
    if (got == 0 && size > 0) return -1;  // the peer closed its side
    if (got < 0) {
        // Readiness that vanished before the read (a dropped datagram) is no failure of the
        // connection: report it as nothing received.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        return -1;
    }
    return static_cast<int>(got);
}

int SocketBase::Send(const char* data, int length, int flags) {
    return SendTo(data, length, flags, nullptr, 0);
}

int SocketBase::SendTo(const char* data, int length, int flags, const sockaddr* address,
                       socklen_t addressLength) {
    if (handle_ == -1) return -1;
    if (length == 0 && data != nullptr) length = static_cast<int>(strlen(data));
    if (length <= 0 || data == nullptr) return 0;
    int sent = 0;
    // Sent at once, without waiting: a socket with room (nearly always) costs one call.
    // Only a full socket waits for writability within the time-out, then tries again.
    const int sendFlags = flags | MSG_NOSIGNAL | MSG_DONTWAIT;
    while (sent < length) {
        ssize_t n = address != nullptr
                        ? sendto(handle_, data + sent, static_cast<size_t>(length - sent),
                                 sendFlags, address, addressLength)
                        : send(handle_, data + sent, static_cast<size_t>(length - sent), sendFlags);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            short revents = 0;
            if (WaitFor(POLLOUT, &revents) <= 0) return -1;
            continue;
        }
        if (n <= 0) return sent;
        sent += static_cast<int>(n);
    }
    return sent;
}

int SocketBase::Bind(unsigned short port) {
    if (handle_ != -1) Close();
    handle_ = socket(AF_INET, type_ | SOCK_CLOEXEC, 0);
    if (handle_ < 0) {
        handle_ = -1;
        return -1;
    }
    if (type_ == SOCK_STREAM) {
        int on = 1;
        setsockopt(handle_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(handle_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return -1;
    return 0;
}

bool SocketAddressText(const sockaddr_storage& address, char* out, int size) {
    if (out == nullptr || size <= 0) return false;
    out[0] = '\0';
    const void* bytes = nullptr;
    int family = address.ss_family;
    in_addr mapped{};
    if (family == AF_INET) {
        bytes = &reinterpret_cast<const sockaddr_in&>(address).sin_addr;
    } else if (family == AF_INET6) {
        const in6_addr& six = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&six)) {
            std::memcpy(&mapped, six.s6_addr + 12, sizeof mapped);
            bytes = &mapped;
            family = AF_INET;
        } else {
            bytes = &six;
        }
    } else {
        return false;
    }
    if (inet_ntop(family, bytes, out, static_cast<socklen_t>(size)) == nullptr) {
        out[0] = '\0';
        return false;
    }
    return true;
}

int SocketBase::Listen(const char* address, unsigned short port) {
    sockaddr_storage local{};
    socklen_t length = 0;
    auto* four = reinterpret_cast<sockaddr_in*>(&local);
    auto* six = reinterpret_cast<sockaddr_in6*>(&local);
    if (address != nullptr && inet_pton(AF_INET, address, &four->sin_addr) == 1) {
        four->sin_family = AF_INET;
        four->sin_port = htons(port);
        length = sizeof *four;
    } else if (address != nullptr && inet_pton(AF_INET6, address, &six->sin6_addr) == 1) {
        six->sin6_family = AF_INET6;
        six->sin6_port = htons(port);
        length = sizeof *six;
    } else {
        CloseSocket();
        errno = EINVAL;
        return -1;
    }
    CloseSocket();
    type_ = SOCK_STREAM;
    handle_ = socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (handle_ < 0) {
        handle_ = -1;
        return -1;
    }
    int on = 1;
    setsockopt(handle_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (local.ss_family == AF_INET6) setsockopt(handle_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    // A short queue of pending connections drops the SYNs of clients that connect together
    // (a mail client's parallel fetches, a sending server's burst); each dropped one waits a
    // whole second for its retry. The listener takes each connection at once, and turns
    // away those it has no worker for, so the queue stays short anyway.
    if (bind(handle_, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
        listen(handle_, SOMAXCONN) != 0 || !SetNonBlocking(handle_)) {
        const int reason = errno;
        CloseSocket();
        errno = reason;
        return -1;
    }
    return 1;
}

int SocketBase::Listen(unsigned short port) { return Listen("0.0.0.0", port); }

bool SocketBase::PeerAddressText(char* out, int size) const {
    if (out == nullptr || size <= 0) return false;
    out[0] = '\0';
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    if (handle_ < 0 || getpeername(handle_, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
        return false;
    }
    return SocketAddressText(peer, out, size);
}

int SocketBase::Accept(sockaddr_storage* peer) {
    if (handle_ == -1) return -1;
    if (WaitFor(POLLIN, nullptr) <= 0) return -1;
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    // The device's accepted sockets inherit non-blocking mode from the listener; Linux's do
    // not, so ask for it here.
    int fd =
        accept4(handle_, reinterpret_cast<sockaddr*>(&from), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return -1;
    // Conversations are request and reply, each reply written whole; with Nagle's rule the
    // last piece of a multi-write reply (a message, then ".") would wait for the client's
    // delayed acknowledgement, some 40 ms per reply.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (peer != nullptr) *peer = from;
    return fd;
}
