#include "smtpclient/connector.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Closes the descriptor unless it was handed on.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

}  // namespace

namespace {

class Tcp : public Connector {
  public:
    int Connect(const std::string& address, unsigned short port, uint32_t timeoutSeconds,
                std::string& error, bool& timedOut) override {
        return ConnectWithin(address, port, timeoutSeconds, error, &timedOut);
    }
};

}  // namespace

Connector& TcpConnector() {
    static Tcp tcp;
    return tcp;
}

std::string AddressWithPort(const std::string& address, unsigned short port) {
    const bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

int ConnectWithin(const std::string& address, unsigned short port, uint32_t timeoutSeconds,
                  std::string& error, bool* timedOut) {
    if (timedOut != nullptr) *timedOut = false;
    sockaddr_storage target{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&target);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&target);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        error = "not a numeric address";
        return -1;
    }

    Descriptor fd(socket(target.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0) {
        error = std::strerror(errno);
        return -1;
    }
    // Commands go out as whole groups and the message in large pieces: the small piece that
    // ends a message must not wait for the acknowledgement of the one before.
    const int one = 1;
    setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&target), length) == 0) {
        return fd.Release();
    }
    if (errno != EINPROGRESS && errno != EINTR) {
        error = std::strerror(errno);
        return -1;
    }

    const uint32_t seconds = timeoutSeconds == 0 ? 1 : timeoutSeconds;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    pollfd entry{};
    entry.fd = fd.Get();
    entry.events = POLLOUT;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            error = "timed out after " + std::to_string(seconds) + " s";
            if (timedOut != nullptr) *timedOut = true;
            return -1;
        }
        entry.revents = 0;
        const int ready = poll(&entry, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            error = std::strerror(errno);
            return -1;
        }
        if (ready > 0) break;
    }
    int failure = 0;
    socklen_t size = sizeof failure;
    if (getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &failure, &size) != 0) failure = errno;
    if (failure != 0) {
        error = std::strerror(failure);
        return -1;
    }
    return fd.Release();
}
