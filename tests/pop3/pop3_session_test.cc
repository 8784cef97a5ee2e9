#include "server/pop3/pop3_session.h"

#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/clock.h"

#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"

#include "fixtures/changed_setting.h"
#include "fixtures/loopback_connection.h"
#include "pop3_fixture.h"

namespace {

// A session driven line by line over a local socket pair, without a listener: what the
// real server cannot show, such as a peer without an IPv4 address.
class Pop3SessionTest : public Pop3RootTest {
  protected:
    void SetUp() override {
        Pop3RootTest::SetUp();
        WriteFile(Host("tolvane/passwd.txt"), "bob secret\r\n");
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        session_.SetHandle(fds[0]);
        client_ = fds[1];
    }
    void TearDown() override {
        session_.Close();
        close(client_);
        Pop3RootTest::TearDown();
    }
    // Everything the session has sent so far.
    std::string Received() {
        std::string got;
        char buffer[4096];
        ssize_t n;
        while ((n = recv(client_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) got.append(buffer, n);
        return got;
    }

    Pop3Session session_{nullptr};
    int client_ = -1;
};

TEST_F(Pop3SessionTest, ReplyLinesAreCutToFitFiveHundredTwelveBytes) {
    struct Case {
        int kind;
        std::string text;
        std::string want;
    } cases[] = {
        {Pop3Session::kPositive, "", "+OK \r\n"},
        {Pop3Session::kNegative, "no such message.", "-ERR no such message.\r\n"},
        {Pop3Session::kLine, ".", ".\r\n"},
        {Pop3Session::kPositive, std::string(600, 'x'), "+OK " + std::string(505, 'x') + "\r\n"},
        {Pop3Session::kNegative, std::string(505, 'y'), "-ERR " + std::string(505, 'y') + "\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(session_.Reply(c.kind, c.text.c_str()), 1);
        EXPECT_EQ(Received(), c.want) << c.text.size() << " characters";
    }
    EXPECT_EQ(session_.Reply(Pop3Session::kPositive, nullptr), 1);
    EXPECT_EQ(Received(), "+OK \r\n");
}

// Without an IPv4 peer address the login is taken back: no TRANSACTION state, lock removed, and the
// conversation goes on.
TEST_F(Pop3SessionTest, LoginWithoutPeerAddressIsUndone) {
    EXPECT_NE(session_.Dispatch("USER bob"), 0);
    EXPECT_EQ(Received(), "+OK bob\r\n");
    EXPECT_NE(session_.Dispatch("PASS secret"), 0);
    EXPECT_EQ(Received(), "-ERR ip address unknown.\r\n");
    EXPECT_EQ(session_.State(), Pop3Session::kAuthorization);
    EXPECT_FALSE(std::filesystem::exists(Host("tolvane/tmp/bob.lock")));
    EXPECT_NE(session_.Dispatch("STAT"), 0);
    EXPECT_EQ(Received(), "-ERR Authorization first.\r\n");
}

// A login whose mailbox cannot be found any more (ME changed after USER) ends the
// conversation with a reply in plain words; no state is kept and no lock is left.
TEST_F(Pop3SessionTest, LoginWithoutAMailboxIsRefusedInPlainWords) {
    const std::string me = Settings().Get("ME") != nullptr ? Settings().Get("ME") : "";
    ASSERT_FALSE(me.empty());
    WriteFile(Host("tolvane/passwd.txt"), "bob@" + me + " secret\r\n");
    EXPECT_NE(session_.Dispatch(("USER bob@" + me).c_str()), 0);
    EXPECT_EQ(Received(), "+OK bob@" + me + "\r\n");
    ASSERT_TRUE(SetSetting("ME", "elsewhere.example"));
    EXPECT_EQ(session_.Dispatch("PASS secret"), 0);
    ASSERT_TRUE(SetSetting("ME", me.c_str()));
    EXPECT_EQ(Received(), "-ERR [SYS/PERM] mailbox unavailable.\r\n");
    EXPECT_EQ(session_.State(), Pop3Session::kAuthorization);
    EXPECT_FALSE(std::filesystem::exists(Host("tolvane/tmp/bob.lock")));
}

TEST_F(Pop3SessionTest, FailedSendEndsTheConversation) {
    close(client_);
    client_ = -1;
    EXPECT_EQ(session_.Reply(Pop3Session::kPositive, "x"), 0);
    EXPECT_EQ(session_.Dispatch("NOOP"), 0);
}

// The idle limit, by a clock the test moves on: a logged-in client that says nothing is
// dropped without a reply once thirty seconds have passed, and its mailbox is free again.
// Over loopback TCP, so that the login is taken (it needs the client's address).
TEST_F(Pop3RootTest, SilentClientIsDroppedAfterThirtySecondsAndItsMailboxFreed) {
    WriteFile(Host("tolvane/passwd.txt"), "bob secret\r\n");
    MakeFolder("tolvane/popauth");
    platform::ManualClock clock;
    platform::ClockOverride inForce(clock);
    LoopbackConnection connection;
    ASSERT_TRUE(ConnectOverLoopback("127.0.0.1", connection));
    const int client = connection.client;
    Pop3Session session(nullptr);
    session.SetHandle(connection.served);
    std::thread serving([&session] { session.Run(); });

    // The next line from the session; "<closed>" when it closes first, "<silent>" when
    // nothing comes within `waitMs` of real time.
    std::string pending;
    auto line = [&](int waitMs) -> std::string {
        for (;;) {
            const size_t end = pending.find("\r\n");
            if (end != std::string::npos) {
                std::string got = pending.substr(0, end);
                pending.erase(0, end + 2);
                return got;
            }
            pollfd ready{client, POLLIN, 0};
            if (poll(&ready, 1, waitMs) != 1) return "<silent>";
            char buffer[512];
            const ssize_t n = recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) return "<closed>";
            pending.append(buffer, static_cast<size_t>(n));
        }
    };
    auto send = [client](const std::string& text) {
        ASSERT_EQ(write(client, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    EXPECT_EQ(line(30000).rfind("+OK <", 0), 0u);
    send("USER bob\r\n");
    EXPECT_EQ(line(30000), "+OK bob");
    send("PASS secret\r\n");
    EXPECT_EQ(line(30000).rfind("+OK", 0), 0u);
    EXPECT_TRUE(std::filesystem::exists(Host("tolvane/tmp/bob.lock")));

    // The session starts its wait when it reads on after the reply, a moment after the
    // reply arrived: the clock stands still meanwhile. At 29 s it is there still, over two
    // of its one-second read rounds; then the clock moves on a second at a time until it goes
    // (at 30 s unless this thread ran far ahead of the session).
    EXPECT_EQ(line(2500), "<silent>");
    clock.Advance(29000);
    EXPECT_EQ(line(2500), "<silent>");
    int64_t idleMs = 29000;
    std::string last = "<silent>";
    while (last == "<silent>" && idleMs < 40000) {
        clock.Advance(1000);
        idleMs += 1000;
        last = line(1500);
    }
    EXPECT_EQ(last, "<closed>") << "no reply, just the end of the connection";
    EXPECT_GE(idleMs, 30000);
    shutdown(client, SHUT_RDWR);  // a session still waiting ends now
    serving.join();
    EXPECT_FALSE(std::filesystem::exists(Host("tolvane/tmp/bob.lock")));
    close(client);
}

}  // namespace

// Each greeting's time stamp is new, also for conversations within one millisecond: APOP's
// digest covers it, so a repeated stamp would let a recorded digest log in again.
TEST(Pop3Greeting, TimeStampsNeverRepeat) {
    std::set<std::string> stamps;
    for (int i = 0; i < 50; ++i) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ASSERT_EQ(write(fds[1], "QUIT\r\n", 6), 6);
        Pop3Session session(nullptr);
        session.SetHandle(fds[0]);
        session.Run();
        char buffer[512] = {};
        ASSERT_GT(recv(fds[1], buffer, sizeof buffer - 1, MSG_DONTWAIT), 0);
        std::string greeting(buffer);
        greeting = greeting.substr(0, greeting.find("\r\n"));
        ASSERT_EQ(greeting.rfind("+OK <", 0), 0u) << greeting;
        stamps.insert(greeting);
        session.Close();
        close(fds[1]);
    }
    EXPECT_EQ(stamps.size(), 50u);
}
