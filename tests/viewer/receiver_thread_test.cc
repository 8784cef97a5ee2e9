#include "viewer/receiver_thread.h"

#include <string>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "viewer/viewer_settings.h"

#include "fixtures/reserved_port.h"
#include "viewer_test_support.h"

namespace {

using viewer_test::Exists;
using viewer_test::ReadWhole;
using viewer_test::RecordingOutput;
using viewer_test::TempFolder;
using viewer_test::WriteWhole;

// A UDP socket on 127.0.0.1 that keeps its port, so a free port can be handed out and a
// used one kept in use.
class UdpSocket {
  public:
    UdpSocket() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~UdpSocket() { Close(); }
    void Close() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    uint16_t Port() const { return port_; }
    void SendTo(uint16_t port, const std::string& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(
            sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(bytes.size()));
    }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// The receiver binds the number itself, later: a reserved one, so no parallel test takes it.
uint16_t FreePort() { return test_ports::ReservedPort(); }

class ReceiverThreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        WriteWhole(folder_.File("tarnicconf.txt"), "logsize 1000000\n");
        settings_.LoadSettings(folder_.File("tarnicconf.txt"));
    }
    std::string LogPath() { return folder_.File("maillog.txt"); }

    TempFolder folder_;
    ViewerSettings settings_;
    RecordingOutput output_;
    UdpSocket sender_;
};

TEST_F(ReceiverThreadTest, ListensShowsAfterQuietSecondAndLogs) {
    Receiver receiver(settings_, LogPath(), output_);
    const uint16_t port = FreePort();
    ASSERT_TRUE(receiver.Start(port));
    ASSERT_TRUE(output_.WaitFor("Listen at " + std::to_string(port) + "\r\n"));

    sender_.SendTo(port, "<22>first line");
    sender_.SendTo(port, "<23>debug line is filtered");
    const std::string longest = "<22>" + std::string(1020, 'm');
    sender_.SendTo(port, longest);
    sender_.SendTo(port, longest + "x");  // 1025 bytes: dropped whole
    ASSERT_TRUE(output_.WaitFor("INF:" + longest + "\r\n"));
    receiver.Stop();

    const std::string want = "INF:<22>first line\r\nINF:" + longest + "\r\n";
    EXPECT_EQ(ReadWhole(LogPath()), want);
    EXPECT_EQ(output_.Shown(), "Listen at " + std::to_string(port) + "\r\n" + want);
}

TEST_F(ReceiverThreadTest, PortInUseShowsBindErrorAndStillStops) {
    Receiver receiver(settings_, LogPath(), output_);
    ASSERT_TRUE(receiver.Start(sender_.Port()));
    ASSERT_TRUE(output_.WaitFor("Bind error.\r\n"));
    receiver.Stop();
    EXPECT_EQ(output_.Shown(), "Bind error.\r\n");
    EXPECT_FALSE(receiver.IsStarted());
}

TEST_F(ReceiverThreadTest, RestartOnAnotherPort) {
    Receiver receiver(settings_, LogPath(), output_);
    const uint16_t first = FreePort();
    ASSERT_TRUE(receiver.Start(first));
    ASSERT_TRUE(output_.WaitFor("Listen at " + std::to_string(first)));
    const uint16_t second = FreePort();
    ASSERT_TRUE(receiver.Start(second));  // stops the first receiver, then binds anew
    ASSERT_TRUE(output_.WaitFor("Listen at " + std::to_string(second)));
    EXPECT_EQ(receiver.ListenPort(), second);
    sender_.SendTo(second, "<22>on the second port");
    ASSERT_TRUE(output_.WaitFor("INF:<22>on the second port\r\n"));
}

TEST_F(ReceiverThreadTest, LinesPendingAtStopAreStillLogged) {
    // Datagrams keep arriving more often than once a second, so no quiet second flushes
    // them before the stop; they must not be lost.
    Receiver receiver(settings_, LogPath(), output_);
    const uint16_t port = FreePort();
    ASSERT_TRUE(receiver.Start(port));
    ASSERT_TRUE(output_.WaitFor("Listen at"));
    for (int i = 0; i < 5; ++i) {
        sender_.SendTo(port, "<22>burst " + std::to_string(i));
    }
    receiver.Stop();
    std::string want;
    for (int i = 0; i < 5; ++i) {
        want += "INF:<22>burst " + std::to_string(i) + "\r\n";
    }
    EXPECT_EQ(ReadWhole(LogPath()), want);
}

TEST_F(ReceiverThreadTest, LogFileThatCannotBeOpenedEndsTheReceiverSilently) {
    Receiver receiver(settings_, folder_.File("no-such-folder/maillog.txt"), output_);
    ASSERT_TRUE(receiver.Start(FreePort()));
    receiver.Stop();  // must not wait for a receiver that is gone
    EXPECT_EQ(output_.Shown(), "");
}

TEST_F(ReceiverThreadTest, SeverityFilterIsKeptInRange) {
    Receiver receiver(settings_, LogPath(), output_);
    EXPECT_EQ(receiver.SeverityFilter(), 6);
    receiver.SetSeverityFilter(3);
    EXPECT_EQ(receiver.SeverityFilter(), 3);
    receiver.SetSeverityFilter(8);
    receiver.SetSeverityFilter(-1);
    EXPECT_EQ(receiver.SeverityFilter(), 3);
}

}  // namespace
