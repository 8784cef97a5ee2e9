/*
 * Starts real receivers on loopback UDP ports and checks what they show, log and count. The
 * fixture supplies the settings, a log path in a temporary folder, a recording output and a sender
 * socket, and a test builds its receiver from these. The receiver works apart from the test's own
 * thread, so a test that sends first waits for the "Listen at" text, since a datagram sent before
 * the bind would be lost. The log is read after Stop, when nothing more is written to it.
 */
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
        // The zeroed address carries port 0, which asks the kernel to pick an unused port.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        // Reads back the port the kernel picked; it comes in network byte order, hence ntohs.
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~UdpSocket() { Close(); }
    void Close() {
        // Setting fd_ to -1 lets the destructor run after an explicit Close without closing the
        // same number twice.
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
        // A failed ASSERT here returns from SendTo alone; the calling test is marked as failed but
        // runs on.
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
    // Holds its port for the whole test, which also makes it the port in use for the bind error
    // rows.
    UdpSocket sender_;
};

TEST_F(ReceiverThreadTest, ListensShowsAfterQuietSecondAndLogs) {
    Receiver receiver(settings_, LogPath(), output_);
    const uint16_t port = FreePort();
    ASSERT_TRUE(receiver.Start(port));
    ASSERT_TRUE(output_.WaitFor("Listen at " + std::to_string(port) + "\r\n"));

    // Severity is the priority modulo 8: 22 gives 6, which passes the default filter of 6, and 23
    // gives 7, which does not.
    sender_.SendTo(port, "<22>first line");
    sender_.SendTo(port, "<23>debug line is filtered");
    // 4 bytes of prefix and 1020 of text make 1024, the longest datagram that is kept.
    const std::string longest = "<22>" + std::string(1020, 'm');
    sender_.SendTo(port, longest);
    sender_.SendTo(port, longest + "x");  // 1025 bytes: dropped whole
    // A dropped datagram leaves no text to wait for; the exact comparisons after Stop are what
    // would reveal it.
    ASSERT_TRUE(output_.WaitFor("INF:" + longest + "\r\n"));
    receiver.Stop();

    const std::string want = "INF:<22>first line\r\nINF:" + longest + "\r\n";
    // The "Listen at" line belongs to the display and does not go into the log.
    EXPECT_EQ(ReadWhole(LogPath()), want);
    EXPECT_EQ(output_.Shown(), "Listen at " + std::to_string(port) + "\r\n" + want);
}

// A failed bind names the address, the port and the reason, and the receiver still stops.
TEST_F(ReceiverThreadTest, BindErrorNamesAddressPortAndReason) {
    const std::string used = std::to_string(sender_.Port());
    struct Row {
        std::string address;
        uint16_t port;
        std::string shown;
    };
    const Row rows[] = {
        {"127.0.0.1", sender_.Port(),
         "Bind error at 127.0.0.1 port " + used + ": Address already in use.\r\n"},
        {"", sender_.Port(),  // the listenaddress setting
         "Bind error at 127.0.0.1 port " + used + ": Address already in use.\r\n"},
        {"localhost", 5514, "Bind error at localhost port 5514: not an IPv4 address.\r\n"},
        {"192.0.2.1", 5514,  // not an address of this machine
         "Bind error at 192.0.2.1 port 5514: Cannot assign requested address.\r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.address);
        // Without this, the text recorded for the first row would satisfy the wait of the second
        // at once.
        output_.Reset();
        Receiver receiver(settings_, LogPath(), output_);
        // Start succeeds even here: the bind is tried later and its failure arrives as shown text.
        ASSERT_TRUE(receiver.Start(row.port, row.address));
        ASSERT_TRUE(output_.WaitFor(row.shown));
        receiver.Stop();
        EXPECT_EQ(output_.Shown(), row.shown);
        EXPECT_FALSE(receiver.IsStarted());
    }
}

// Gaps in a sender's numbering are counted, reported at warning before the line after the
// gap, and a number that goes back starts that sender afresh.
TEST_F(ReceiverThreadTest, LostLinesAreCountedAndReported) {
    Receiver receiver(settings_, LogPath(), output_);
    const uint16_t port = FreePort();
    ASSERT_TRUE(receiver.Start(port));
    ASSERT_TRUE(output_.WaitFor("Listen at " + std::to_string(port) + "\r\n"));
    // From #2 to #215 the numbers 3 to 214 are absent, which makes 212 lost lines. The filtered #2
    // has to count as received, or the sum would be 213.
    const char* const lines[] = {
        "<22>Dec 16 14:02:10 h MAILD[1234]: #1 a",
        "<23>Dec 16 14:02:11 h MAILD[1234]: #2 debug, filtered but counted",
        "<22>Dec 16 14:02:12 h MAILD[1234]: #215 after the gap",
        "<22>Dec 16 14:02:13 h MAILD[1234]: #1 a new process",
        "<22>Dec 16 14:02:14 h MAILD[1234]: #2 and on",
    };
    for (const char* line : lines) {
        sender_.SendTo(port, line);
    }
    ASSERT_TRUE(output_.WaitFor("#2 and on\r\n"));
    receiver.Stop();
    EXPECT_EQ(receiver.LostLines(), 212u);
    const std::string log = ReadWhole(LogPath());
    // Begins at the blank before "tarnic", so the time and host in front are not compared. The
    // line after the gap follows directly, which fixes the order of the two.
    const std::string warning =
        " tarnic[" + std::to_string(getpid()) +
        "]: 212 lines lost from tolvane[1234] between 14:02:11 and 14:02:12\r\n"
        "INF:<22>Dec 16 14:02:12 h MAILD[1234]: #215 after the gap\r\n";
    EXPECT_NE(log.find(warning), std::string::npos) << log;
    // Equal first and last positions mean there is no second warning: the step back from #215 to
    // #1 is not taken for a gap.
    EXPECT_EQ(log.find("WRN:<20>"), log.rfind("WRN:<20>")) << log;
}

TEST_F(ReceiverThreadTest, RestartOnAnotherPort) {
    Receiver receiver(settings_, LogPath(), output_);
    const uint16_t first = FreePort();
    ASSERT_TRUE(receiver.Start(first));
    ASSERT_TRUE(output_.WaitFor("Listen at " + std::to_string(first)));
    const uint16_t second = FreePort();
    ASSERT_TRUE(receiver.Start(second));  // stops the first receiver, then binds anew
    // The recording still holds the first announcement, so the wait has to name the new port.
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
    // On loopback a datagram is in the receiving socket's buffer once sendto returns, so the five
    // are there before the stop is requested and have to be read before the receiver ends.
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
    // Not even "Listen at" is expected, although Start reported success.
    EXPECT_EQ(output_.Shown(), "");
}

TEST_F(ReceiverThreadTest, SeverityFilterIsKeptInRange) {
    Receiver receiver(settings_, LogPath(), output_);
    EXPECT_EQ(receiver.SeverityFilter(), 6);
    receiver.SetSeverityFilter(3);
    EXPECT_EQ(receiver.SeverityFilter(), 3);
    // 8 and -1 lie just outside 0 to 7. They are ignored, not clamped: clamping would leave 7 or 0
    // here instead of 3.
    receiver.SetSeverityFilter(8);
    receiver.SetSeverityFilter(-1);
    EXPECT_EQ(receiver.SeverityFilter(), 3);
}

}  // namespace
