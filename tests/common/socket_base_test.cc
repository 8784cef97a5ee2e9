// SocketBase over loopback: the return conventions of the bounded waits.
#include "common/socket_base.h"

#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

unsigned short LocalPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A listening socket on a free port, a client connected to it and the accepted side.
struct Loopback {
    SocketBase listening{SOCK_STREAM};
    SocketBase client{SOCK_STREAM};
    SocketBase server{SocketBase::AttachHandle{-1}};
    unsigned short port = 0;

    void Open() {
        ASSERT_EQ(listening.Listen(0), 1);
        port = LocalPort(listening.Handle());
        ASSERT_EQ(client.Connect("127.0.0.1", std::to_string(port).c_str()), 0);
        sockaddr_in peer{};
        int accepted = listening.Accept(&peer);
        ASSERT_NE(accepted, -1);
        EXPECT_EQ(peer.sin_family, AF_INET);
        EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);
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
    memset(buffer, 0, sizeof buffer);
    EXPECT_EQ(link.client.Receive(buffer, sizeof buffer), 3);
    EXPECT_STREQ(buffer, "abc");
}

TEST(SocketBase, PeerAddressText) {
    Loopback link;
    link.Open();
    char text[16];
    EXPECT_TRUE(link.server.PeerAddressText(text, sizeof text));
    EXPECT_STREQ(text, "127.0.0.1");
    char small[15];
    EXPECT_FALSE(link.server.PeerAddressText(small, sizeof small));  // below INET_ADDRSTRLEN
    EXPECT_STREQ(small, "");

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    SocketBase local{SocketBase::AttachHandle{pair[0]}};
    close(pair[1]);
    EXPECT_FALSE(local.PeerAddressText(text, sizeof text));  // no IPv4 peer
    EXPECT_STREQ(text, "");
    SocketBase none{SOCK_STREAM};
    EXPECT_FALSE(none.PeerAddressText(text, sizeof text));
}

TEST(SocketBase, EmptySendReturnsZeroWithoutTouchingTheSocket) {
    Loopback link;
    link.Open();
    EXPECT_EQ(link.client.Send(""), 0);
    EXPECT_EQ(link.client.Send(nullptr, 0), 0);
    link.server.SetTimeout(0, 100000);
    char buffer[8];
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
    EXPECT_EQ(link.server.Receive(buffer, sizeof buffer), -1);
}

TEST(SocketBase, OperationsWithoutSocketFail) {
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
    sockaddr_in peer{};
    EXPECT_EQ(listening.Accept(&peer), -1);
    EXPECT_NE(listening.Handle(), -1) << "the listening socket stays open";
    EXPECT_EQ(listening.WaitReadable(), 0);
}

TEST(SocketBase, CloseTwiceIsHarmless) {
    Loopback link;
    link.Open();
    link.server.Close();
    EXPECT_EQ(link.server.Handle(), -1);
    link.server.Close();
    EXPECT_EQ(link.server.Handle(), -1);
}

TEST(SocketBase, AcceptedSocketIsNonBlockingAndCloseOnExec) {
    Loopback link;
    link.Open();
    int fd = link.server.Handle();
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

TEST(SocketBase, DatagramBindReceiveFromAndSendTo) {
    SocketBase receiver(SOCK_DGRAM);
    ASSERT_EQ(receiver.Bind(0), 0);
    unsigned short port = LocalPort(receiver.Handle());
    // A second datagram socket may not share the port (no address reuse for datagrams).
    SocketBase rival(SOCK_DGRAM);
    EXPECT_EQ(rival.Bind(port), -1);

    SocketBase sender(SOCK_DGRAM);
    ASSERT_EQ(sender.Bind(0), 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(sender.SendTo("ping", 4, 0, reinterpret_cast<sockaddr*>(&target), sizeof target), 4);
    char buffer[16] = {};
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    EXPECT_EQ(receiver.ReceiveFrom(buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                                   &fromLength),
              4);
    EXPECT_STREQ(buffer, "ping");
    EXPECT_EQ(ntohs(from.sin_port), LocalPort(sender.Handle()));
}

TEST(SocketBase, ConnectToClosedPortFailsAndLeavesNoSocket) {
    SocketBase probe(SOCK_STREAM);
    ASSERT_EQ(probe.Listen(0), 1);
    std::string port = std::to_string(LocalPort(probe.Handle()));
    probe.Close();
    SocketBase client(SOCK_STREAM);
    EXPECT_EQ(client.Connect("127.0.0.1", port.c_str()), -1);
    EXPECT_EQ(client.LastStatus(), -1);
    EXPECT_EQ(client.Handle(), -1);
    EXPECT_EQ(client.Send("x"), -1);
}

}  // namespace
