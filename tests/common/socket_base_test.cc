// SocketBase over loopback: the return conventions of the bounded waits.
#include "common/socket_base.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Tests bind to port 0 and let the kernel choose, then ask here for the number, in host byte
// order. The zeroed address makes the answer 0 if getsockname fails.
unsigned short LocalPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A stream socket connected to 127.0.0.1 at `port`, or -1.
int ConnectLoopback(unsigned short port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
        return fd;
    }
    // A refused connect still leaves a descriptor to close; without this each failed attempt would
    // leak one.
    if (fd >= 0) close(fd);
    return -1;
}

// A listening socket on a free port, a client connected to it and the accepted side.
struct Loopback {
    SocketBase listening{SOCK_STREAM};
    SocketBase client{SOCK_STREAM};
    // Starts without a descriptor; Open hands it the accepted one.
    SocketBase server{SocketBase::AttachHandle{-1}};
    unsigned short port = 0;

    // One thread is enough: the kernel completes the connect against the listening queue, before
    // Accept is called. It returns void because the ASSERT macros need that, so a failure here
    // ends Open but not the test that called it.
    void Open() {
        ASSERT_EQ(listening.Listen(0), 1);
        port = LocalPort(listening.Handle());
        const int connected = ConnectLoopback(port);
        ASSERT_NE(connected, -1);
        client.SetHandle(connected);
        sockaddr_storage peer{};
        int accepted = listening.Accept(&peer);
        ASSERT_NE(accepted, -1);
        ASSERT_EQ(peer.ss_family, AF_INET);
        EXPECT_EQ(ntohl(reinterpret_cast<sockaddr_in&>(peer).sin_addr.s_addr), INADDR_LOOPBACK);
        server.SetHandle(accepted);
    }
};

TEST(SocketBase, SendAndReceiveOverLoopback) {
    Loopback link;
    link.Open();
    // Length 0 means the text length.
    EXPECT_EQ(link.client.Send("220 ready\r\n"), 11);
    char buffer[64] = {};
    EXPECT_EQ(link.server.Receive(buffer, sizeof buffer), 11);
    EXPECT_STREQ(buffer, "220 ready\r\n");
    // An explicit length sends exactly that many bytes.
    EXPECT_EQ(link.server.Send("abcdef", 3), 3);
    // The buffer still holds what the server received, so without the zeros old text could follow
    // the three new bytes.
    memset(buffer, 0, sizeof buffer);
    EXPECT_EQ(link.client.Receive(buffer, sizeof buffer), 3);
    EXPECT_STREQ(buffer, "abc");
}

TEST(SocketBase, PeerAddressText) {
    Loopback link;
    link.Open();
    // Sixteen bytes hold the longest dotted IPv4 text, 15 characters, and its NUL.
    char text[16];
    EXPECT_TRUE(link.server.PeerAddressText(text, sizeof text));
    EXPECT_STREQ(text, "127.0.0.1");
    char small[9];
    EXPECT_FALSE(link.server.PeerAddressText(small, sizeof small));  // no room for the NUL
    EXPECT_STREQ(small, "");

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    SocketBase local{SocketBase::AttachHandle{pair[0]}};
    close(pair[1]);
    EXPECT_FALSE(local.PeerAddressText(text, sizeof text));  // no IP peer
    EXPECT_STREQ(text, "");
    SocketBase none{SOCK_STREAM};
    EXPECT_FALSE(none.PeerAddressText(text, sizeof text));
}

TEST(SocketBase, ListensOnOneAddressIPv4OrIPv6) {
    SocketBase six(SOCK_STREAM);
    ASSERT_EQ(six.Listen("::1", 0), 1);
    // Filled by getsockname with the port the kernel chose, then used again as the target of the
    // connect below.
    sockaddr_in6 bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(getsockname(six.Handle(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    ASSERT_EQ(bound.sin6_family, AF_INET6);
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&bound.sin6_addr));

    int client = socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&bound), length), 0);
    sockaddr_storage peer{};
    SocketBase accepted{SocketBase::AttachHandle{six.Accept(&peer)}};
    ASSERT_NE(accepted.Handle(), -1);
    char text[kAddressTextMax];
    EXPECT_TRUE(accepted.PeerAddressText(text, sizeof text));
    EXPECT_STREQ(text, "::1");
    close(client);

    // An IPv6 socket takes IPv6 only, so the IPv4 wildcard can share its port.
    SocketBase four(SOCK_STREAM);
    EXPECT_EQ(four.Listen("0.0.0.0", ntohs(bound.sin6_port)), 1);

    // A port in use and a text that is no address fail with the reason in errno.
    SocketBase again(SOCK_STREAM);
    EXPECT_EQ(again.Listen("::1", ntohs(bound.sin6_port)), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    // The failed Listen must leave no half-made socket behind, and errno must still tell why it
    // failed.
    EXPECT_EQ(again.Handle(), -1);
    // Only numeric addresses are taken: a host name is not resolved, 256 is too large for an
    // octet, and "%" lacks the zone after it. The cast gives the null the literals' type, since
    // the element type of the list is deduced.
    for (const char* bad :
         {"localhost", "", "127.0.0.256", "::1%", static_cast<const char*>(nullptr)}) {
        EXPECT_EQ(again.Listen(bad, 0), -1) << (bad ? bad : "null");
        EXPECT_EQ(errno, EINVAL) << (bad ? bad : "null");
    }
}

TEST(SocketBase, AddressTextOfEachFamily) {
    struct Case {
        const char* name;
        int family;
        const char* address;
        const char* text;
    } cases[] = {
        {"IPv4", AF_INET, "192.0.2.7", "192.0.2.7"},
        {"IPv6", AF_INET6, "2001:db8::7", "2001:db8::7"},
        {"IPv4 seen through an IPv6 socket", AF_INET6, "::ffff:192.0.2.7", "192.0.2.7"},
        {"longest IPv6", AF_INET6, "1111:2222:3333:4444:5555:6666:7777:8888",
         "1111:2222:3333:4444:5555:6666:7777:8888"},
    };
    for (const Case& c : cases) {
        sockaddr_storage address{};
        address.ss_family = static_cast<sa_family_t>(c.family);
        // The address bytes lie at different offsets in the two structures, so the pointer must
        // match the family given to inet_pton.
        void* bytes = c.family == AF_INET
                          ? static_cast<void*>(&reinterpret_cast<sockaddr_in&>(address).sin_addr)
                          : static_cast<void*>(&reinterpret_cast<sockaddr_in6&>(address).sin6_addr);
        ASSERT_EQ(inet_pton(c.family, c.address, bytes), 1) << c.name;
        // The longest row has eight groups of four digits and seven colons, 39 characters, so with
        // the NUL it needs 40 bytes.
        char text[kAddressTextMax];
        EXPECT_TRUE(SocketAddressText(address, text, sizeof text)) << c.name;
        EXPECT_STREQ(text, c.text) << c.name;
    }
    sockaddr_storage local{};
    local.ss_family = AF_UNIX;
    // Filled beforehand, so that the empty text after the failure can only come from the call.
    char text[kAddressTextMax] = "left over";
    EXPECT_FALSE(SocketAddressText(local, text, sizeof text));
    EXPECT_STREQ(text, "");
}

TEST(SocketBase, EmptySendReturnsZeroWithoutTouchingTheSocket) {
    Loopback link;
    link.Open();
    EXPECT_EQ(link.client.Send(""), 0);
    EXPECT_EQ(link.client.Send(nullptr, 0), 0);
    // Bounds the wait below, which is expected to run out.
    link.server.SetTimeout(0, 100000);
    char buffer[8];
    // Here 0 is the time-out result: data would give a positive count and a closed connection -1.
    EXPECT_EQ(link.server.Receive(buffer, sizeof buffer), 0) << "nothing may have been sent";
}

TEST(SocketBase, ReceiveTimesOutWithZeroThenReportsPeerCloseAsMinusOne) {
    Loopback link;
    link.Open();
    link.server.SetTimeout(0, 200000);
    char buffer[8];
    EXPECT_EQ(link.server.Receive(buffer, sizeof buffer), 0);
    EXPECT_NE(link.server.Handle(), -1) << "a time-out leaves the socket open";
    link.client.Close();
    // A plain recv reports the end of the stream as 0. Receive uses 0 for a time-out, so a close
    // has to be -1 for callers to tell the two apart.
    EXPECT_EQ(link.server.Receive(buffer, sizeof buffer), -1);
}

TEST(SocketBase, OperationsWithoutSocketFail) {
    // The constructor only notes the type; there is no descriptor until a call such as Listen,
    // Bind or SetHandle provides one.
    SocketBase none(SOCK_STREAM);
    char buffer[8];
    EXPECT_EQ(none.Receive(buffer, sizeof buffer), -1);
    EXPECT_EQ(none.Send("x"), -1);
    EXPECT_EQ(none.Accept(nullptr), -1);
}

TEST(SocketBase, SendAfterPeerClosedDoesNotRaiseSigpipe) {
    Loopback link;
    link.Open();
    link.server.Close();
    // The first send may still be taken by the kernel; later ones meet the reset. Either
    // way the process must survive and no send may claim more than it was given.
    std::string block(65536, 'x');
    // Writing to a connection that was reset raises SIGPIPE by default, which would end the whole
    // test program. Repeating the send gives the reset time to arrive; a result of -1 passes the
    // check as well.
    for (int i = 0; i < 20; ++i) {
        int sent = link.client.Send(block.c_str(), static_cast<int>(block.size()));
        EXPECT_LE(sent, static_cast<int>(block.size()));
    }
}

TEST(SocketBase, ListenOnAPortInUseFails) {
    SocketBase first(SOCK_STREAM);
    ASSERT_EQ(first.Listen(0), 1);
    SocketBase second(SOCK_STREAM);
    EXPECT_EQ(second.Listen(LocalPort(first.Handle())), -1);
}

TEST(SocketBase, ListenTwiceOnOneObjectReopens) {
    // Built as a datagram socket on purpose: Listen must switch the object to a stream socket, as
    // Type() then shows.
    SocketBase listening(SOCK_DGRAM);
    ASSERT_EQ(listening.Listen(0), 1);
    EXPECT_EQ(listening.Type(), SOCK_STREAM);
    int firstHandle = listening.Handle();
    unsigned short firstPort = LocalPort(firstHandle);
    // Listening again on the same port closes the old socket first, so the port is free.
    ASSERT_EQ(listening.Listen(firstPort), 1);
    EXPECT_EQ(LocalPort(listening.Handle()), firstPort);
}

TEST(SocketBase, AcceptWithoutPendingConnectionTimesOut) {
    SocketBase listening(SOCK_STREAM);
    ASSERT_EQ(listening.Listen(0), 1);
    listening.SetTimeout(0, 200000);
    sockaddr_storage peer{};
    // Accept returns a descriptor, where 0 could be a valid number, so its time-out is -1.
    // WaitReadable below reports the same situation as 0.
    EXPECT_EQ(listening.Accept(&peer), -1);
    EXPECT_NE(listening.Handle(), -1) << "the listening socket stays open";
    EXPECT_EQ(listening.WaitReadable(), 0);
}

TEST(SocketBase, CloseTwiceIsHarmless) {
    Loopback link;
    link.Open();
    link.server.Close();
    // Resetting the handle is what makes the second Close harmless: the kernel reuses descriptor
    // numbers, and closing an old one again could hit another socket.
    EXPECT_EQ(link.server.Handle(), -1);
    link.server.Close();
    EXPECT_EQ(link.server.Handle(), -1);
}

TEST(SocketBase, AcceptedSocketIsNonBlockingAndCloseOnExec) {
    Loopback link;
    link.Open();
    int fd = link.server.Handle();
    // On Linux an accepted socket does not inherit the non-blocking flag of the listening one, so
    // it has to be set for each connection. Close-on-exec keeps a program started later from
    // holding the connection open.
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

TEST(SocketBase, DatagramBindReceiveFromAndSendTo) {
    SocketBase receiver(SOCK_DGRAM);
    // Bind reports success as 0, whereas Listen reports it as 1.
    ASSERT_EQ(receiver.Bind(0), 0);
    unsigned short port = LocalPort(receiver.Handle());
    // A second datagram socket may not share the port (no address reuse for datagrams).
    SocketBase rival(SOCK_DGRAM);
    EXPECT_EQ(rival.Bind(port), -1);

    SocketBase sender(SOCK_DGRAM);
    // Binding the sender first gives it a port of its own, which the receiver must then see as the
    // source of the datagram.
    ASSERT_EQ(sender.Bind(0), 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(sender.SendTo("ping", 4, 0, reinterpret_cast<sockaddr*>(&target), sizeof target), 4);
    char buffer[16] = {};
    sockaddr_in from{};
    // Must hold the size of the address buffer before the call, which uses it as a limit.
    socklen_t fromLength = sizeof from;
    EXPECT_EQ(receiver.ReceiveFrom(buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                                   &fromLength),
              4);
    // The zeroed buffer ends the text after its four bytes, as no NUL was sent.
    EXPECT_STREQ(buffer, "ping");
    EXPECT_EQ(ntohs(from.sin_port), LocalPort(sender.Handle()));
}

TEST(SocketBase, WithoutASocketNothingIsSent) {
    SocketBase client(SOCK_STREAM);
    EXPECT_EQ(client.Handle(), -1);
    EXPECT_EQ(client.Send("x"), -1);
}

}  // namespace
