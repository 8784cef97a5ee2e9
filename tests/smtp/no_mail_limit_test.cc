// The no-mail limit (SMTPNOMAILLIMIT) of whole conversations, by a clock the test moves on:
// each accepted message starts it again, and past it a client that only talks, or says
// nothing at all, is answered 421 and closed (long before SMTPDTIMEOUT would close a silent
// one without a reply). The session runs Run() on a loopback TCP connection on its own
// thread, its log datagrams caught on a UDP port.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/clock.h"

#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"
#include "server/smtp/smtp_session.h"

#include "fixtures/changed_setting.h"
#include "fixtures/device_root_fixture.h"
#include "fixtures/loopback_connection.h"

namespace {

const std::string kClosing = "421 4.4.2 localhost No mail within 6 seconds, closing.";

class NoMailLimit : public TempServerRoot {
  protected:
    void SetUp() override {
        TempServerRoot::SetUp();
        MakeFolder("tolvane/local/bob");
        MakeFolder("tolvane/queue/index");
        kept_.Keep({"SMTPNOMAILLIMIT", "HOMEDIR", "TMPDIR"});
        SetSetting("SMTPNOMAILLIMIT", "6");
        SetSetting("HOMEDIR", "\\tolvane\\local\\");
        SetSetting("TMPDIR", "\\tolvane\\tmp\\");
    }
    void TearDown() override {
        kept_.Restore();
        TempServerRoot::TearDown();
    }

    // One conversation: the session serves it on its own thread until it ends.
    class Conversation {
      public:
        Conversation() {
            LoopbackConnection connection;
            EXPECT_TRUE(ConnectOverLoopback("127.0.0.1", connection));
            client_ = connection.client;
            session_.SetHandle(connection.served);
            serving_ = std::thread([this] { session_.Run(); });
        }
        ~Conversation() {
            shutdown(client_, SHUT_RDWR);  // a session still waiting ends now
            serving_.join();
            close(client_);
        }

        // The next line from the session; "<closed>" when it closes first, "<silent>" when
        // nothing comes within `waitMs` of real time.
        std::string Line(int waitMs = 30000) {
            for (;;) {
                const size_t end = pending_.find("\r\n");
                if (end != std::string::npos) {
                    std::string got = pending_.substr(0, end);
                    pending_.erase(0, end + 2);
                    return got;
                }
                pollfd ready{client_, POLLIN, 0};
                if (poll(&ready, 1, waitMs) != 1) return "<silent>";
                char buffer[512];
                const ssize_t n = recv(client_, buffer, sizeof buffer, 0);
                if (n <= 0) return "<closed>";
                pending_.append(buffer, static_cast<size_t>(n));
            }
        }
        // Sends a line and returns the first line of the reply.
        std::string Command(const std::string& text) {
            const std::string line = text + "\r\n";
            EXPECT_EQ(write(client_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
            return Line();
        }

      private:
        SmtpSession session_{nullptr};
        int client_ = -1;
        std::string pending_;
        std::thread serving_;
    };

    SettingsKept kept_;
    LogCapture capture_;  // before any session, whose log client sends to it
    platform::ManualClock clock_;
    platform::ClockOverride inForce_{clock_};
};

TEST_F(NoMailLimit, EachMessageStartsItAgainAndTalkPastItIsClosed) {
    Conversation c;
    EXPECT_EQ(c.Line().substr(0, 4), "220 ");
    // 3.5 s of talk after each of two messages is 7 s in all, past the limit, and still
    // answered.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(c.Command("MAIL FROM:<a@example.org>").substr(0, 4), "250 ");
        EXPECT_EQ(c.Command("RCPT TO:<bob@localhost>"), "250 ok");
        EXPECT_EQ(c.Command("DATA").substr(0, 4), "354 ");
        EXPECT_EQ(c.Command("Subject: x\r\n\r\nx\r\n.").substr(0, 4), "250 ") << i;
        clock_.Advance(3500);
        EXPECT_EQ(c.Command("NOOP").substr(0, 4), "250 ") << i;
    }
    // Six seconds after the last message, talk ends: the NOOP that crosses the limit may
    // still be answered, then the 421 comes and the connection closes.
    clock_.Advance(2500);
    std::string reply = c.Command("NOOP");
    if (reply.rfind("250 ", 0) == 0) reply = c.Line();
    EXPECT_EQ(reply, kClosing);
    EXPECT_EQ(c.Line(), "<closed>");
    bool logged = false;
    for (const std::string& line : capture_.Lines()) {
        logged = logged || line.find(
                               "No mail from 127.0.0.1 within 6 seconds, connection "
                               "closed.") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

TEST_F(NoMailLimit, ASilentClientIsAnsweredWhenTheLimitIsPast) {
    Conversation c;
    EXPECT_EQ(c.Line().substr(0, 4), "220 ");
    // The session starts its wait a moment after the greeting: the clock stands still
    // until it surely has.
    EXPECT_EQ(c.Line(2500), "<silent>");
    clock_.Advance(5000);
    EXPECT_EQ(c.Line(2500), "<silent>");
    std::string reply = "<silent>";
    for (int second = 5; reply == "<silent>" && second < 15; ++second) {
        clock_.Advance(1000);
        reply = c.Line(1500);
    }
    EXPECT_EQ(reply, kClosing);
    EXPECT_EQ(c.Line(), "<closed>");
}

}  // namespace
