/*
 * Tests how state text reaches a service manager through a Unix datagram socket, with the test
 * playing the manager. Each round binds a NotifySocket first, then sends, then receives; the
 * kernel queues the datagram in between, so one thread is enough. Addresses are passed directly or
 * through the NOTIFY_SOCKET environment variable, which is shared by the whole process.
 */
#include "platform/service_manager.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A datagram socket bound the way systemd binds its notification socket: at a path, or
// (a leading '@') at an abstract name.
class NotifySocket {
  public:
    // Binding can fail without an exception, so a test must check Bound() before it relies on the
    // socket.
    explicit NotifySocket(const std::string& address) : address_(address) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        std::memcpy(at.sun_path, address.data(), address.size());
        // The length covers exactly the address bytes, because in an abstract name every byte up
        // to the length counts, trailing zeros too. "@ab" gives the offset of sun_path plus 3,
        // with the '@' then turned into the zero byte that marks the name as abstract.
        socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
        if (address[0] == '@') at.sun_path[0] = '\0';
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&at), length) == 0;
        // Without this limit a datagram that never comes would hang the test; after five seconds
        // recv fails instead.
        timeval wait{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~NotifySocket() {
        if (fd_ >= 0) close(fd_);
        // Closing a socket leaves its path in the file system, while an abstract name disappears
        // with the socket.
        if (address_[0] == '/') unlink(address_.c_str());
    }
    bool Bound() const { return bound_; }
    // The next datagram, or "(none)" when none comes.
    std::string Receive() {
        char buffer[512];
        const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
        return got < 0 ? "(none)" : std::string(buffer, static_cast<size_t>(got));
    }

  private:
    std::string address_;
    int fd_ = -1;
    bool bound_ = false;
};

std::string UniqueName(const char* what) {
    return std::string(what) + "-" + std::to_string(getpid());
}

TEST(ServiceManagerTest, StateReachesASocketAtAPathOrAnAbstractName) {
    const std::string path =
        (std::filesystem::temp_directory_path() / UniqueName("brevlin-notify")).string();
    const std::string abstract = "@" + UniqueName("brevlin-notify-abstract");
    for (const std::string& address : {path, abstract}) {
        SCOPED_TRACE(address);
        NotifySocket manager(address);
        ASSERT_TRUE(manager.Bound());
        EXPECT_TRUE(platform::NotifyServiceManagerAt(address.c_str(), "READY=1"));
        EXPECT_EQ(manager.Receive(), "READY=1");
        // Several lines go as one datagram.
        EXPECT_TRUE(platform::NotifyServiceManagerAt(address.c_str(), "RELOADING=1\nX=2"));
        EXPECT_EQ(manager.Receive(), "RELOADING=1\nX=2");
    }
}

TEST(ServiceManagerTest, AddressesThatNameNoSocketAreRefused) {
    // One byte longer than sun_path: the slash plus as many 'x' as the field holds.
    const std::string tooLong = "/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
    const char* const refused[] = {
        "",
        "@",
        "relative/notify",
        "/",
        "vsock:2:1234",
        "/no/such/folder/notify",  // well formed, but nobody listens there
        tooLong.c_str(),
    };
    for (const char* address : refused) {
        EXPECT_FALSE(platform::NotifyServiceManagerAt(address, "READY=1")) << address;
    }
    EXPECT_FALSE(platform::NotifyServiceManagerAt(nullptr, "READY=1"));
    EXPECT_FALSE(platform::NotifyServiceManagerAt("/tmp/x", nullptr));
}

TEST(ServiceManagerTest, NotifySocketFromTheEnvironment) {
    const std::string abstract = "@" + UniqueName("brevlin-notify-env");
    NotifySocket manager(abstract);
    ASSERT_TRUE(manager.Bound());

    // The test run may have inherited this variable, so it is cleared first.
    unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(platform::NotifyServiceManager("READY=1"));  // not started for a notify unit
    setenv("NOTIFY_SOCKET", abstract.c_str(), 1);
    EXPECT_TRUE(platform::NotifyServiceManager("STOPPING=1"));
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(manager.Receive(), "STOPPING=1");

    const std::string line = platform::MonotonicUsecLine();
    // A match at position 0 means the line starts with the prefix, whose 15 characters are then
    // skipped to reach the number.
    ASSERT_EQ(line.rfind("MONOTONIC_USEC=", 0), 0u);
    EXPECT_GT(std::stoull(line.substr(15)), 0u);
}

}  // namespace
