// SyslogClient: the datagram, to the byte, as a UDP receiver on 127.0.0.1 gets it.
#include "server/log/syslog_client.h"

#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/clock.h"

#include "common/socket_base.h"

namespace {

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Binds a datagram receiver on a free port and points new clients at it.
class SyslogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(receiver_.Bind(0), 0);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(receiver_.Handle(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        SyslogClient::SetTargetPort(port_);
        receiver_.SetTimeout(10, 0);
    }
    void TearDown() override { SyslogClient::SetTargetPort(514); }

    // The next datagram as received, or "<none>" when none arrives within the wait.
    std::string Next() {
        char buffer[4096];
        int got = receiver_.Receive(buffer, sizeof buffer);
        return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "<none>";
    }

    SocketBase receiver_{SOCK_DGRAM};
    unsigned short port_ = 0;
};

std::string Stamp(const platform::LocalTime& t) {
    char text[32];
    snprintf(text, sizeof text, "%s %2d %02d:%02d:%02d", kMonths[t.month - 1], t.day, t.hour,
             t.minute, t.second);
    return text;
}

TEST_F(SyslogTest, BannerDatagramIsExactlyTheLine) {
    SyslogClient client;
    client.SetFacility(2);
    client.SetTag("MAILD");
    char host[256] = {};
    if (gethostname(host, 255) != 0 || host[0] == '\0') strcpy(host, "localhost");
    EXPECT_STREQ(client.HostName(), host);

    platform::LocalTime before = platform::GetLocalTime();
    client.Log("Brevlin v1.0.2", 6);
    platform::LocalTime after = platform::GetLocalTime();
    std::string got = Next();
    std::string tail = std::string(" ") + host + " MAILD: Brevlin v1.0.2";
    // The second may tick between the reads of the clock: either stamp is right.
    EXPECT_TRUE(got == "<22>" + Stamp(before) + tail || got == "<22>" + Stamp(after) + tail)
        << "got: " << got;
}

TEST_F(SyslogTest, FormatTable) {
    SyslogClient client;
    std::string host = client.HostName();
    struct Row {
        const char* name;
        unsigned facility;
        const char* tag;
        const char* message;
        unsigned severity;
        int month, day;
        std::string want;
    };
    const Row rows[] = {
        {"severity 0", 2, "MAILD", "x", 0, 9, 1, "<16>Sep  1 08:05:09 " + host + " MAILD: x"},
        {"severity 9 sent as 6", 2, "MAILD", "x", 9, 12, 31,
         "<22>Dec 31 08:05:09 " + host + " MAILD: x"},
        {"huge severity sent as 6", 2, "MAILD", "x", 0xFFFFFFFFu, 1, 10,
         "<22>Jan 10 08:05:09 " + host + " MAILD: x"},
        {"facility 30 stored as 23", 30, "POP3", "x", 7, 1, 10,
         "<191>Jan 10 08:05:09 " + host + " POP3: x"},
        {"tab, 0xE9, DEL and newline become dots", 2, "RSMTP",
         "a\tb\xE9"
         "c\x7F"
         "d\r\n",
         7, 3, 5, "<23>Mar  5 08:05:09 " + host + " RSMTP: a.b.c.d.."},
        {"non-printable tag bytes too", 2, "T\xE9G", "m", 6, 3, 5,
         "<22>Mar  5 08:05:09 " + host + " T.G: m"},
        {"no tag", 2, nullptr, "m", 6, 3, 5, "<22>Mar  5 08:05:09 " + host + " : m"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        client.SetFacility(row.facility);
        client.SetTag(row.tag);
        char line[SyslogClient::kMaxDatagram + 1];
        int length =
            client.FormatLine(line, row.message, row.severity, row.month, row.day, 8, 5, 9);
        EXPECT_EQ(std::string(line, static_cast<size_t>(length)), row.want);
    }
}

TEST_F(SyslogTest, StandardErrorLineHasTimeProgramSeverityAndText) {
    SyslogClient client;
    platform::LocalTime when;
    when.year = 2026;
    when.month = 3;
    when.day = 5;
    when.hour = 8;
    when.minute = 5;
    when.second = 9;
    struct Row {
        const char* name;
        const char* tag;
        const char* message;
        unsigned severity;
        std::string want;
    } rows[] = {
        {"error with tag", "MAILD", "Listen failed. 0.0.0.0 port 25: Address already in use", 3,
         "2026-03-05 08:05:09 tolvane[42]: error: MAILD: Listen failed. 0.0.0.0 port 25: Address "
         "already in use\n"},
        {"warning without tag", nullptr, "w", 4, "2026-03-05 08:05:09 tolvane[42]: warning: w\n"},
        {"severity 9 shown as info", "POP3", "x", 9,
         "2026-03-05 08:05:09 tolvane[42]: info: POP3: x\n"},
        {"control bytes of the text become dots", "RSMTP", "a\r\nb\xE9", 7,
         "2026-03-05 08:05:09 tolvane[42]: debug: RSMTP: a..b.\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        client.SetTag(row.tag);
        char line[SyslogClient::kMaxDatagram + 1];
        int length = client.FormatMirrorLine(line, "tolvane", 42, row.message, row.severity, when);
        EXPECT_EQ(std::string(line, static_cast<size_t>(length)), row.want);
    }
    // An overlong text is cut, and the line still ends in its newline.
    std::string message(3000, 'm');
    char line[SyslogClient::kMaxDatagram + 1];
    int length = client.FormatMirrorLine(line, "tolvane", 42, message.c_str(), 3, when);
    EXPECT_EQ(length, SyslogClient::kMaxDatagram);
    EXPECT_EQ(line[length - 1], '\n');
    EXPECT_EQ(std::string(line).find('\n'), static_cast<size_t>(length - 1));
}

TEST_F(SyslogTest, OverlongMessageIsCutToOnePrintableDatagram) {
    SyslogClient client;
    client.SetFacility(2);
    client.SetTag("RSMTP");
    std::string message(1500, 'm');
    message[1100] = '\n';
    client.Log(message.c_str(), 7);
    std::string got = Next();
    ASSERT_NE(got, "<none>");
    EXPECT_LE(got.size(), 1024u);
    EXPECT_GT(got.size(), 1000u) << "the cut keeps as much as fits";
    for (unsigned char c : got) ASSERT_TRUE(c >= 0x20 && c <= 0x7E) << "byte " << int(c);
    EXPECT_EQ(got.substr(0, 4), "<23>");
}

TEST_F(SyslogTest, RetargetMovesAnExistingClient) {
    SyslogClient::SetTargetPort(514);
    SyslogClient client;  // made before the port setting was known
    SyslogClient::SetTargetPort(port_);
    ASSERT_TRUE(client.Retarget());
    client.Log("after retarget", 6);
    std::string got = Next();
    EXPECT_NE(got.find(": after retarget"), std::string::npos) << got;
}

TEST_F(SyslogTest, LinesWithoutAReceiverAreDroppedAndTheClientKeepsWorking) {
    SyslogClient client;
    receiver_.Close();  // the port is now closed: the kernel answers with "unreachable"
    for (int i = 0; i < 5; ++i) client.Log("nobody listens", 6);

    // The refusals are not kept against the client: once a receiver is back on the port,
    // the next line arrives, and the ones sent into the void are gone.
    ASSERT_EQ(receiver_.Bind(port_), 0);
    receiver_.SetTimeout(10, 0);
    client.Log("listening again", 6);
    std::string got = Next();
    EXPECT_NE(got.find(": listening again"), std::string::npos) << got;
    receiver_.SetTimeout(0, 200000);
    EXPECT_EQ(Next(), "<none>") << "a dropped line was held back and sent late";
}

}  // namespace
