// SyslogClient: the datagram, to the byte, as a UDP receiver on 127.0.0.1 gets it.
#include "server/log/syslog_client.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/clock.h"

#include "common/socket_base.h"

namespace {

// Sends lines through SyslogClient to a real UDP socket on loopback, or builds them directly with
// fixed times, and compares the bytes. The fixture binds the receiver and sets the target port
// before a test body makes its clients; a test then logs and takes the datagrams back in order
// with Next. Target port, send level and sequence counter are shared by the whole process, so
// tests read the counter before they log and put the level and port back afterwards. The journal
// tests work without the receiver and look at standard error instead.
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Binds a datagram receiver on a free port and points new clients at it.
class SyslogTest : public ::testing::Test {
  protected:
    // Port 0 lets the kernel pick a free port, and getsockname then tells which one it was. ASSERT
    // ends the setup when the bind fails, since a test without a receiver could prove nothing.
    void SetUp() override {
        ASSERT_EQ(receiver_.Bind(0), 0);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(receiver_.Handle(), reinterpret_cast<sockaddr*>(&address), &length);
        // The socket address holds the port in network byte order, while SetTargetPort is given
        // the host's order.
        port_ = ntohs(address.sin_port);
        SyslogClient::SetTargetPort(port_);
        receiver_.SetTimeout(10, 0);
    }
    // The target port is static and outlives the fixture; without this, later tests would still
    // aim at a port whose receiver is gone.
    void TearDown() override { SyslogClient::SetTargetPort(514); }

    // The next datagram as received, or "<none>" when none arrives within the wait.
    std::string Next() {
        // Larger than any datagram the client should send, so an overlong one is seen at its real
        // size up to 4096 bytes and not cut here to a size that passes.
        char buffer[4096];
        int got = receiver_.Receive(buffer, sizeof buffer);
        return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "<none>";
    }

    SocketBase receiver_{SOCK_DGRAM};
    unsigned short port_ = 0;
};

// Months count from 1, so 9 picks kMonths[8], "Sep". The day is padded with a blank, not a zero:
// September 1 at 08:05:09 gives "Sep  1 08:05:09".
std::string Stamp(const platform::LocalTime& t) {
    char text[32];
    snprintf(text, sizeof text, "%s %2d %02d:%02d:%02d", kMonths[t.month - 1], t.day, t.hour,
             t.minute, t.second);
    return text;
}

TEST_F(SyslogTest, BannerDatagramIsExactlyTheLine) {
    SyslogClient client;
    // The number in angle brackets is facility times 8 plus severity: 2 * 8 + 6 = 22.
    client.SetFacility(2);
    client.SetTag("MAILD");
    // Zero-filled and read with a limit of 255, so the name is terminated even if gethostname cuts
    // it. The fallback to "localhost" must match the client's own.
    char host[256] = {};
    if (gethostname(host, 255) != 0 || host[0] == '\0') strcpy(host, "localhost");
    EXPECT_STREQ(client.HostName(), host);

    // Read before logging: this is the number the next sent line will take, and reading it does
    // not use it up.
    const uint64_t sequence = SyslogClient::NextSequence();
    platform::LocalTime before = platform::GetLocalTime();
    client.Log("Brevlin v1.0.2", 6);
    platform::LocalTime after = platform::GetLocalTime();
    std::string got = Next();
    std::string tail = std::string(" ") + host + " MAILD[" + std::to_string(getpid()) + "]: #" +
                       std::to_string(sequence) + " Brevlin v1.0.2";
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
    // Out-of-range values are replaced before the priority is computed: facility 30 becomes 23, so
    // 23 * 8 + 7 = 191, and severity 9 becomes 6, so 2 * 8 + 6 = 22. Each unprintable byte becomes
    // one dot, which keeps the length of the text. The tab row's message is split into several
    // literals because a hex escape would otherwise swallow the letter after it.
    const Row rows[] = {
        {"severity 0", 2, "MAILD", "x", 0, 9, 1,
         "<16>Sep  1 08:05:09 " + host + " MAILD[7]: #12 x"},
        {"severity 9 sent as 6", 2, "MAILD", "x", 9, 12, 31,
         "<22>Dec 31 08:05:09 " + host + " MAILD[7]: #12 x"},
        {"huge severity sent as 6", 2, "MAILD", "x", 0xFFFFFFFFu, 1, 10,
         "<22>Jan 10 08:05:09 " + host + " MAILD[7]: #12 x"},
        {"facility 30 stored as 23", 30, "POP3", "x", 7, 1, 10,
         "<191>Jan 10 08:05:09 " + host + " POP3[7]: #12 x"},
        {"tab, 0xE9, DEL and newline become dots", 2, "RSMTP",
         "a\tb\xE9"
         "c\x7F"
         "d\r\n",
         7, 3, 5, "<23>Mar  5 08:05:09 " + host + " RSMTP[7]: #12 a.b.c.d.."},
        {"non-printable tag bytes too", 2, "T\xE9G", "m", 6, 3, 5,
         "<22>Mar  5 08:05:09 " + host + " T.G[7]: #12 m"},
        {"no tag", 2, nullptr, "m", 6, 3, 5, "<22>Mar  5 08:05:09 " + host + " [7]: #12 m"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // One client serves all rows, so each row sets both facility and tag; a null tag has to
        // clear the one before it.
        client.SetFacility(row.facility);
        client.SetTag(row.tag);
        char line[SyslogClient::kMaxDatagram + 1];
        // The last five numbers are hour, minute, second, process id and sequence number, hence
        // "08:05:09", "[7]" and "#12" in every wanted line.
        int length =
            client.FormatLine(line, row.message, row.severity, row.month, row.day, 8, 5, 9, 7, 12);
        // Building the string from the returned length checks that length as well as the bytes.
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
        // Unlike the datagram, this line carries the year, names the severity in words and ends in
        // a newline. Without a tag, the tag's colon and blank go too.
        int length = client.FormatMirrorLine(line, "tolvane", 42, row.message, row.severity, when);
        EXPECT_EQ(std::string(line, static_cast<size_t>(length)), row.want);
    }
    // An overlong text is cut, and the line still ends in its newline.
    std::string message(3000, 'm');
    // The extra byte holds the terminating zero: the cut line fills all kMaxDatagram bytes, and
    // the search below reads it as a C string.
    char line[SyslogClient::kMaxDatagram + 1];
    int length = client.FormatMirrorLine(line, "tolvane", 42, message.c_str(), 3, when);
    EXPECT_EQ(length, SyslogClient::kMaxDatagram);
    EXPECT_EQ(line[length - 1], '\n');
    // The first newline found must be the last byte, so the cut leaves exactly one line.
    EXPECT_EQ(std::string(line).find('\n'), static_cast<size_t>(length - 1));
}

TEST_F(SyslogTest, OverlongMessageIsCutToOnePrintableDatagram) {
    SyslogClient client;
    client.SetFacility(2);
    client.SetTag("RSMTP");
    std::string message(1500, 'm');
    // This newline lies past the 1024-byte limit, so it must fall away with the cut and not turn
    // up in the datagram.
    message[1100] = '\n';
    client.Log(message.c_str(), 7);
    std::string got = Next();
    ASSERT_NE(got, "<none>");
    EXPECT_LE(got.size(), 1024u);
    EXPECT_GT(got.size(), 1000u) << "the cut keeps as much as fits";
    // The bytes are read as unsigned char; as plain char, values from 0x80 up could be negative
    // and print as such in the failure message.
    for (unsigned char c : got) ASSERT_TRUE(c >= 0x20 && c <= 0x7E) << "byte " << int(c);
    EXPECT_EQ(got.substr(0, 4), "<23>");
}

TEST_F(SyslogTest, RetargetMovesAnExistingClient) {
    // Undoes the fixture's port first, so the client is made while the target is a different one.
    SyslogClient::SetTargetPort(514);
    SyslogClient client;  // made before the port setting was known
    SyslogClient::SetTargetPort(port_);
    ASSERT_TRUE(client.Retarget());
    client.Log("after retarget", 6);
    std::string got = Next();
    EXPECT_NE(got.find(" after retarget"), std::string::npos) << got;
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
    EXPECT_NE(got.find(" listening again"), std::string::npos) << got;
    // Here silence is the expected result and the whole wait is spent, so it is made short.
    receiver_.SetTimeout(0, 200000);
    EXPECT_EQ(Next(), "<none>") << "a dropped line was held back and sent late";
}

// The number after "#" of a datagram; 0 when there is none.
uint64_t SequenceOf(const std::string& datagram) {
    // Searching for "]: #" and not for "#" alone skips a "#" in the host name or tag. The offset
    // of 4 lands on the first digit, and stoull stops at the blank after the number: "MAILD[7]:
    // #12 x" gives 12.
    const size_t hash = datagram.find("]: #");
    return hash == std::string::npos ? 0 : std::stoull(datagram.substr(hash + 4));
}

// The text after "#seq ".
std::string TextOf(const std::string& datagram) {
    const size_t hash = datagram.find("]: #");
    if (hash == std::string::npos) return datagram;
    // The search starts at the number, so the blank it finds is the one that ends it: "MAILD[7]:
    // #12 x" gives "x".
    return datagram.substr(datagram.find(' ', hash + 4) + 1);
}

TEST_F(SyslogTest, IdsStandBeforeTheTextOfTheirLines) {
    SyslogClient client;
    client.SetTag("RSMTP");
    client.SetId("S00A3F21C");
    client.Log("250 ok", 7);
    EXPECT_EQ(TextOf(Next()), "S00A3F21C: 250 ok");
    // The id given here replaces the client's own for this one line.
    client.LogFor("1a2b3c4d-20261216-005516-123", "to=<bob@example.org> status=delivered", 6);
    EXPECT_EQ(TextOf(Next()),
              "1a2b3c4d-20261216-005516-123: to=<bob@example.org> status=delivered");
    // An empty id means no prefix at all; it does not fall back to the "S00A3F21C" that is still
    // set.
    client.LogFor("", "no id here", 6);
    EXPECT_EQ(TextOf(Next()), "no id here");
    client.SetId(nullptr);
    client.Log("Brevlin v1.0.2", 6);
    EXPECT_EQ(TextOf(Next()), "Brevlin v1.0.2");
    // An overlong line with an id is still cut to one datagram.
    client.SetId("S00A3F21C");
    client.Log(std::string(2000, 'm').c_str(), 6);
    const std::string got = Next();
    EXPECT_EQ(got.size(), static_cast<size_t>(SyslogClient::kMaxDatagram));
    // Nine characters of id, a colon, a blank and the first "m" make 12: the cut takes the end of
    // the text and leaves the id whole.
    EXPECT_EQ(TextOf(got).substr(0, 12), "S00A3F21C: m");
}

// A line goes out when its severity number is not above the level, after both are brought into
// range. Severity 9 counts as 6, so it passes level 6 but would not pass level 4; level 9 counts
// as 7.
TEST_F(SyslogTest, SendLevelKeepsLessSevereLinesFromBeingSent) {
    SyslogClient client;
    const struct {
        unsigned level;
        unsigned severity;
        bool sent;
    } cases[] = {
        {7, 7, true},  {7, 3, true},  {7, 9, true},  // 9 is sent as 6
        {6, 7, false}, {6, 6, true},  {6, 4, true}, {6, 9, true}, {4, 6, false}, {4, 4, true},
        {4, 3, true},  {0, 3, false}, {0, 0, true}, {9, 7, true},  // a level above 7 is 7
    };
    for (const auto& c : cases) {
        SyslogClient::SetSendLevel(c.level);
        EXPECT_EQ(SyslogClient::Logs(c.severity), c.sent) << c.level << "/" << c.severity;
        const uint64_t sequence = SyslogClient::NextSequence();
        client.Log("probe", c.severity);
        // Checks the counter as well as the datagram: a line held back must not use up a number.
        EXPECT_EQ(SyslogClient::NextSequence(), sequence + (c.sent ? 1 : 0))
            << c.level << "/" << c.severity;
        // An end marker at error severity (sent at every level but 0..2), so that a line
        // held back shows as the marker coming first.
        SyslogClient::SetSendLevel(7);
        client.Log("end", 3);
        const std::string first = Next();
        EXPECT_EQ(TextOf(first), c.sent ? "probe" : "end") << c.level << "/" << c.severity;
        // A sent probe leaves the marker still queued. It has to be read here, or the next row
        // would take it for its own first datagram.
        if (c.sent) {
            EXPECT_EQ(TextOf(Next()), "end");
        }
    }
    SyslogClient::SetSendLevel(7);
}

TEST_F(SyslogTest, OnlySentLinesTakeANumber) {
    SyslogClient client;
    SyslogClient::SetSendLevel(6);
    const uint64_t start = SyslogClient::NextSequence();
    client.Log("one", 6);
    // These must not advance the counter, or whoever reads the log would take the gap for lost
    // datagrams.
    for (int i = 0; i < 5; ++i) client.Log("protocol line", 7);  // held back
    client.Log("two", 3);
    SyslogClient::SetSendLevel(7);
    // Both are read in arrival order into named strings, since each call to Next consumes a
    // datagram and each one is checked twice.
    const std::string first = Next();
    const std::string second = Next();
    EXPECT_EQ(TextOf(first), "one");
    EXPECT_EQ(SequenceOf(first), start);
    EXPECT_EQ(TextOf(second), "two");
    EXPECT_EQ(SequenceOf(second), start + 1) << "the held-back lines left a gap";
}

TEST_F(SyslogTest, DatagramsOffSendsNothingAndTakesNoNumber) {
    SyslogClient client;  // made while the port was set, as the process's log is
    // kNoDatagrams stands in place of a port and turns sending off for clients that already exist
    // as well as for new ones.
    SyslogClient::SetTargetPort(SyslogClient::kNoDatagrams);
    SyslogClient later;
    EXPECT_FALSE(SyslogClient::Logs(3));
    const uint64_t start = SyslogClient::NextSequence();
    client.Log("held", 3);
    later.Log("held too", 3);
    EXPECT_EQ(SyslogClient::NextSequence(), start);
    // The older client sends again without a call to Retarget. The first datagram to arrive must
    // be "sent", with the number that was next before the two held lines.
    SyslogClient::SetTargetPort(port_);
    client.Log("sent", 6);
    const std::string got = Next();
    EXPECT_EQ(TextOf(got), "sent") << "a line sent while off arrived first";
    EXPECT_EQ(SequenceOf(got), start);
}

TEST_F(SyslogTest, EveryClientOfTheProcessCountsOnTheSameNumbers) {
    SyslogClient first;
    SyslogClient second;
    const uint64_t start = SyslogClient::NextSequence();
    first.Log("a", 6);
    second.Log("b", 6);
    first.Log("c", 6);
    EXPECT_EQ(SequenceOf(Next()), start);
    EXPECT_EQ(SequenceOf(Next()), start + 1);
    EXPECT_EQ(SequenceOf(Next()), start + 2);

    // Clients on several threads: every number once, and they leave in order.
    constexpr int kThreads = 4;
    constexpr int kLines = 50;
    const uint64_t from = SyslogClient::NextSequence();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread has its own client, so the shared counter is all that ties the 4 * 50 = 200
        // lines together.
        threads.emplace_back([] {
            SyslogClient client;
            for (int i = 0; i < kLines; ++i) client.Log("x", 7);
        });
    }
    // Nothing is read until the threads are done, so all 200 datagrams wait in the receiver's
    // socket buffer. Many more or longer lines could overflow it, and the kernel would drop some.
    for (std::thread& thread : threads) thread.join();
    for (uint64_t expected = from; expected < from + kThreads * kLines; ++expected) {
        // Arrival order equals number order only if taking a number and sending the line happen as
        // one step across threads.
        ASSERT_EQ(SequenceOf(Next()), expected);
    }
}

TEST_F(SyslogTest, TheServerAndItsSessionsTagTheirOwnLinesOnOneCount) {
    // As tolvane runs: the process's client and one client per SMTP and POP3 session.
    SyslogClient server;
    SyslogClient smtp;
    SyslogClient pop3;
    server.SetTag("MAILD");
    smtp.SetTag("RSMTP");
    pop3.SetTag("POP3");
    const std::string pid = std::to_string(getpid());
    const uint64_t start = SyslogClient::NextSequence();
    // The blank before each tag ties the match to the start of the field, so a longer tag with the
    // same ending does not pass.
    const struct {
        SyslogClient* client;
        const char* head;
    } lines[] = {{&server, " MAILD["},
                 {&smtp, " RSMTP["},
                 {&pop3, " POP3["},
                 {&smtp, " RSMTP["},
                 {&server, " MAILD["}};
    for (size_t i = 0; i < std::size(lines); ++i) {
        lines[i].client->Log("x", 6);
        const std::string got = Next();
        // The expected number is start + i whichever client logs, so a counter kept per client
        // would fail at the second line.
        const std::string want = lines[i].head + pid + "]: #" + std::to_string(start + i) + " x";
        EXPECT_NE(got.find(want), std::string::npos) << "got " << got << "\nwant " << want;
    }
}

// The value must be exactly device, colon and inode in decimal digits. The rows with a leading
// blank, a minus sign or a trailing letter are ones a lenient number parser such as strtoull could
// accept.
TEST(JournalStream, MatchesOnlyTheDeviceAndInodeOfStandardError) {
    struct Row {
        const char* value;
        bool matches;
    } rows[] = {
        {"2049:123456", true},   {"2049:123457", false},
        {"2048:123456", false},  {"", false},
        {"2049", false},         {"2049:", false},
        {":123456", false},      {"2049:123456x", false},
        {" 2049:123456", false}, {"-2049:123456", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(SyslogClient::JournalStreamMatches(row.value, 2049, 123456), row.matches)
            << row.value;
    }
    // getenv gives null for a variable that is not set, so null has to mean no match.
    EXPECT_FALSE(SyslogClient::JournalStreamMatches(nullptr, 2049, 123456));
}

TEST(JournalStream, MirroredLinesCarryTheJournalPriorityOnlyWhenStandardErrorIsTheJournal) {
    // Standard error becomes a file; JOURNAL_STREAM names it as systemd would.
    char path[] = "/tmp/brevlin-journal-XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    // The name goes at once, but the file lives on while a descriptor is open, so nothing stays in
    // /tmp even if an assertion ends the test early.
    unlink(path);
    // Keeps the real standard error open under another number, so it can be put back after dup2
    // replaces it.
    const int savedError = dup(STDERR_FILENO);
    ASSERT_GE(dup2(file, STDERR_FILENO), 0);
    struct stat status {};
    // Taken after dup2, so the device and inode are those of the file that now stands behind
    // standard error.
    ASSERT_EQ(fstat(STDERR_FILENO, &status), 0);
    const std::string stream = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);

    SyslogClient client;
    client.SetTag("RSMTP");
    client.SetId("S00000001");
    // The variable is set before mirroring is turned on, and the change further down is again
    // followed by a new call; keep that order.
    setenv("JOURNAL_STREAM", stream.c_str(), 1);
    SyslogClient::MirrorToStandardError("tolvane", 7);
    client.Log("failure", 3);
    client.Log("event", 6);
    client.Log("trace", 7);
    // Another file's numbers: the lines are plain again.
    setenv("JOURNAL_STREAM", (std::to_string(status.st_dev) + ":1").c_str(), 1);
    SyslogClient::MirrorToStandardError("tolvane", 7);
    client.Log("plain", 4);
    // Mirroring is a process-wide setting, so it is ended before the real standard error returns.
    SyslogClient::MirrorToStandardError("tolvane", -1);
    unsetenv("JOURNAL_STREAM");
    dup2(savedError, STDERR_FILENO);
    close(savedError);

    char text[4096] = {};
    // file and standard error share one offset, which the written lines have moved to the end. A
    // plain read would find nothing there; pread starts at 0 regardless. The byte left over keeps
    // the buffer terminated.
    const ssize_t got = pread(file, text, sizeof text - 1, 0);
    close(file);
    ASSERT_GT(got, 0);
    const std::string written(text, static_cast<size_t>(got));
    const std::string pid = std::to_string(getpid());
    // Entries come in pairs: line n has its prefix at 2n and its ending at 2n + 1. The empty
    // prefix belongs to the line written after the variable stopped matching.
    const char* expected[] = {
        "<3>", "error: RSMTP: S00000001: failure\n", "<6>", "info: RSMTP: S00000001: event\n",
        "<7>", "debug: RSMTP: S00000001: trace\n",   "",    "warning: RSMTP: S00000001: plain\n"};
    size_t at = 0;
    for (int line = 0; line < 4; ++line) {
        SCOPED_TRACE(line);
        const size_t end = written.find('\n', at);
        ASSERT_NE(end, std::string::npos) << written;
        const std::string one = written.substr(at, end + 1 - at);
        const std::string priority = expected[2 * line];
        EXPECT_EQ(one.substr(0, priority.size()), priority) << one;
        // With the empty prefix this looks at the line's first byte, which proves that no priority
        // was written; with the others it rules out a second one.
        EXPECT_NE(one[priority.size()], '<') << one;
        EXPECT_NE(one.find(" tolvane[" + pid + "]: " + expected[2 * line + 1]), std::string::npos)
            << one;
        at = end + 1;
    }
}

}  // namespace
