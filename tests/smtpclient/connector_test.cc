// Connecting to a host with a time limit: numeric addresses only, a listener on loopback
// taken, a closed port refused with the system's words.
#include "smtpclient/connector.h"

#include <string>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fixtures/reserved_port.h"

namespace {

TEST(ConnectWithin, TakesALoopbackListenerAndNamesWhatFailed) {
    const uint16_t port = test_ports::ReservedPort();
    std::string error;
    bool timedOut = true;
    EXPECT_EQ(ConnectWithin("127.0.0.1", port, 5, error, &timedOut), -1);
    EXPECT_EQ(error, "Connection refused");
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(ConnectWithin("localhost", port, 5, error), -1);  // never a name look-up
    EXPECT_EQ(error, "not a numeric address");

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    const int connected = TcpConnector().Connect("127.0.0.1", port, 5, error, timedOut);
    EXPECT_GE(connected, 0) << error;
    if (connected >= 0) close(connected);
    close(listener);
}

TEST(ConnectWithin, AddressesWithTheirPortAsTheLogShowsThem) {
    EXPECT_EQ(AddressWithPort("192.0.2.1", 25), "192.0.2.1:25");
    EXPECT_EQ(AddressWithPort("2001:db8::1", 587), "[2001:db8::1]:587");
}

}  // namespace
