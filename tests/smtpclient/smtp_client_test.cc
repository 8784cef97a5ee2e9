// How rundle's SMTP client reads a receiving server's replies: scripted servers on the
// other end of a socket pair (the whole script written up front and the end shut, so a
// missing line is a closed connection, never a wait).
#include "smtpclient/smtp_client.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "smtpclient/smtp_transcript.h"

namespace {

// Keeps the lines the client writes down, as "-> sent", "<- received" or the event.
class RecordedTranscript : public SmtpTranscript {
  public:
    bool Wants(unsigned) const override { return true; }
    void Line(Kind kind, const std::string& prefix, const std::string& text, unsigned) override {
        lines.push_back(prefix +
                        (kind == Kind::Sent       ? "-> "
                         : kind == Kind::Received ? "<- "
                                                  : "") +
                        text);
    }
    std::vector<std::string> lines;
};

class ScriptedServer {
  public:
    explicit ScriptedServer(const std::string& script) {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        EXPECT_EQ(write(fds_[1], script.data(), script.size()),
                  static_cast<ssize_t>(script.size()));
        shutdown(fds_[1], SHUT_WR);
    }
    ~ScriptedServer() { close(fds_[1]); }
    int ClientEnd() const { return fds_[0]; }  // the client takes it over
    // What the client has written so far.
    std::string Received() {
        std::string got;
        char buffer[4096];
        ssize_t n;
        while ((n = recv(fds_[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) got.append(buffer, n);
        return got;
    }

  private:
    int fds_[2] = {-1, -1};
};

TEST(SmtpClientReplies, CodesTextsAndAuthKeywords) {
    RecordedTranscript log;
    ScriptedServer server(
        "220-relay.example first\r\n220 ready\r\n"
        "250-relay.example\r\n250-SIZE 100\r\n250-AUTH=LOGIN\r\n250-AUTH PLAIN CRAM-MD5\r\n"
        "250 8BITMIME\r\n"
        "452\r\n");
    SmtpClient client(log, 5);
    client.SetTurnCheck(false);  // every reply is written already
    ASSERT_EQ(client.Adopt(server.ClientEnd(), "relay"), 220);
    EXPECT_EQ(client.LastReply(), "220-relay.example first 220 ready");
    EXPECT_EQ(client.Hello("me.example"), 250);
    for (const char* offered : {"LOGIN", "plain", "CRAM-MD5"}) {
        EXPECT_TRUE(client.OffersAuth(offered)) << offered;
    }
    EXPECT_FALSE(client.OffersAuth("8BITMIME"));
    EXPECT_EQ(client.Command("MAIL FROM:<a@b.example>"), 452);  // a bare code is a reply
    EXPECT_EQ(client.LastReply(), "452");
}

TEST(SmtpClientReplies, APipelinedGroupGetsOneReplyPerCommand) {
    RecordedTranscript log;
    ScriptedServer server(
        "220 ready\r\n250-relay.example\r\n250-PIPELINING\r\n250 8BITMIME\r\n"
        "250 sender ok\r\n550-no such\r\n550 user\r\n250 ok\r\n354 go on\r\n");
    SmtpClient client(log, 5);
    client.SetTurnCheck(false);  // every reply is written already
    ASSERT_EQ(client.Adopt(server.ClientEnd(), "relay"), 220);
    EXPECT_FALSE(client.OffersPipelining());
    EXPECT_EQ(client.Hello("me.example"), 250);
    EXPECT_TRUE(client.OffersPipelining());
    ASSERT_TRUE(client.SendGroup({"MAIL FROM:<a@me.example>", "RCPT TO:<x@relay.example>",
                                  "RCPT TO:<y@relay.example>", "DATA"}));
    EXPECT_EQ(client.NextReply(), 250);
    EXPECT_EQ(client.NextReply(), 550);
    EXPECT_EQ(client.LastReply(), "550-no such 550 user");
    EXPECT_EQ(client.NextReply(), 250);
    EXPECT_EQ(client.NextReply(), 354);
    EXPECT_TRUE(client.IsOpen());
    EXPECT_EQ(client.NextReply(), 0);  // no more: the server has closed its end
    EXPECT_FALSE(client.IsOpen());
}

TEST(SmtpClientReplies, AHeldEndLeadsTheNextGroupAndTheLastGoesWithQuit) {
    RecordedTranscript log;
    ScriptedServer server(
        "220 ready\r\n250-relay.example\r\n250 PIPELINING\r\n"
        "250 ok\r\n250 ok\r\n354 go on\r\n"
        "250 first taken\r\n550 sender refused\r\n503 MAIL first\r\n554 no valid recipients\r\n"
        "250 ok\r\n250 ok\r\n354 go on\r\n"
        "451 try later\r\n221 bye\r\n");
    SmtpClient client(log, 5);
    client.SetTurnCheck(false);  // every reply is written already
    ASSERT_EQ(client.Adopt(server.ClientEnd(), "relay"), 220);
    ASSERT_EQ(client.Hello("me.example"), 250);
    const std::vector<std::string> group = {"MAIL FROM:<a@me.example>", "RCPT TO:<x@relay.example>",
                                            "DATA"};
    ASSERT_TRUE(client.SendGroup(group));
    EXPECT_EQ(client.NextReply(), 250);
    EXPECT_EQ(client.NextReply(), 250);
    EXPECT_EQ(client.NextReply(), 354);
    const std::string content = "Subject: one\r\n\r\nlast line";
    ASSERT_TRUE(client.SendBody(content.data(), content.size()));
    client.HoldEnd();
    EXPECT_TRUE(client.HoldsEnd());
    server.Received();
    // The end (the last line completed, then ".") and the next commands, back to back.
    ASSERT_TRUE(client.SendGroup(group));
    EXPECT_FALSE(client.HoldsEnd());
    EXPECT_EQ(server.Received(),
              "\r\n.\r\nMAIL FROM:<a@me.example>\r\nRCPT TO:<x@relay.example>\r\nDATA\r\n");
    EXPECT_EQ(client.EndReply(), 250);
    EXPECT_EQ(client.LastReply(), "250 first taken");
    EXPECT_EQ(client.NextReply(), 550);  // the next transaction's own replies follow
    EXPECT_EQ(client.NextReply(), 503);
    EXPECT_EQ(client.NextReply(), 554);
    ASSERT_TRUE(client.SendGroup(group));
    EXPECT_EQ(client.NextReply(), 250);
    EXPECT_EQ(client.NextReply(), 250);
    EXPECT_EQ(client.NextReply(), 354);
    ASSERT_TRUE(client.SendBody("body\r\n", 6));
    client.HoldEnd();
    server.Received();
    EXPECT_EQ(client.EndBody(true), 451);
    EXPECT_EQ(client.LastReply(), "451 try later");  // not QUIT's reply
    EXPECT_EQ(server.Received(), ".\r\nQUIT\r\n");
    EXPECT_FALSE(client.IsOpen());
}

TEST(SmtpClientReplies, WhatEndsTheConnection) {
    const struct {
        const char* name;
        std::string script;
        const char* lastReply;
    } cases[] = {
        {"no digits", "22x ready\r\n", "malformed reply from peer"},
        {"other separator", "220_ready\r\n", "malformed reply from peer"},
        {"cut off", "220-more to come\r\n", "connection to peer lost"},
        {"no line end", "220 ready", "connection to peer lost"},
        {"overlong line", "220 " + std::string(5000, 'x'), "reply line too long from peer"},
        {"over 100 lines",
         [] {
             std::string lines;
             for (int i = 0; i < 101; ++i) lines += "220-line\r\n";
             return lines + "220 end\r\n";
         }(),
         "malformed reply from peer"},
    };
    RecordedTranscript log;
    for (const auto& c : cases) {
        ScriptedServer server(c.script);
        SmtpClient client(log, 5);
        EXPECT_EQ(client.Adopt(server.ClientEnd(), "peer"), 0) << c.name;
        EXPECT_EQ(client.LastReply(), c.lastReply) << c.name;
        EXPECT_EQ(client.Command("NOOP"), 0) << c.name;  // the connection is gone
    }
}

// A server that writes `line` every `gap` until `count` lines are out or the client has
// gone: a reply that comes in drips.
class DrippingServer {
  public:
    DrippingServer(std::string line, int count, std::chrono::milliseconds gap) {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        writer_ = std::thread([this, line = std::move(line), count, gap] {
            for (int i = 0; i < count && !stop_; ++i) {
                if (send(fds_[1], line.data(), line.size(), MSG_NOSIGNAL) < 0) return;
                std::this_thread::sleep_for(gap);
            }
        });
    }
    ~DrippingServer() {
        stop_ = true;
        writer_.join();
        close(fds_[1]);
    }
    int ClientEnd() const { return fds_[0]; }

  private:
    int fds_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::thread writer_;
};

TEST(SmtpClientReplies, AWholeReplyHasOneDeadline) {
    // 40 continuation lines, one every 100 ms: each line is in time, the reply (4 s) is not.
    RecordedTranscript log;
    DrippingServer server("220-still greeting\r\n", 40, std::chrono::milliseconds(100));
    SmtpClient client(log, 1);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Adopt(server.ClientEnd(), "slow"), 0);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(client.LastReply(), "no reply from slow in time");
    EXPECT_TRUE(client.TimedOut());
    EXPECT_LT(took, std::chrono::milliseconds(3500));  // the drip would take 4 s
}

TEST(SmtpClientReplies, ControlBytesOfAReplyAreNotKept) {
    const struct {
        const char* name;
        std::string script;
        const char* lastReply;
    } cases[] = {
        {"bare CR and escape", "451 busy\rfailed:boss@greylist.test injected\x1b[31m\r\n",
         "451 busy?failed:boss@greylist.test injected?[31m"},
        {"continuation lines",
         "451-busy\r\n451-x\rnext 0\x7f\r\n451 \x9b"
         "2J done\r\n",
         "451-busy 451-x?next 0? 451 ?2J done"},
    };
    RecordedTranscript log;
    for (const auto& c : cases) {
        ScriptedServer server("220 ready\r\n" + c.script);
        SmtpClient client(log, 5);
        client.SetTurnCheck(false);
        ASSERT_EQ(client.Adopt(server.ClientEnd(), "peer"), 220) << c.name;
        EXPECT_EQ(client.Command("RCPT TO:<bob@greylist.test>"), 451) << c.name;
        EXPECT_EQ(client.LastReply(), c.lastReply) << c.name;
        EXPECT_FALSE(client.TimedOut()) << c.name;
    }
}

// Replies that cannot answer what was asked: the connection ends as a violation, so that
// remote delivery gives the host up for the run instead of reading replies out of step.
TEST(SmtpClientReplies, ProtocolViolations) {
    const struct {
        const char* name;
        std::string script;  // after "220 ready"
        const char* command;
        const char* lastReply;  // its beginning
        bool violated;
    } cases[] = {
        {"354 to MAIL", "354 go ahead\r\n", "MAIL FROM:<a@b.example>",
         "protocol violation by peer: reply 354 go ahead does not fit MAIL", true},
        {"250 to DATA", "250 ok\r\n", "DATA", "protocol violation by peer: reply 250 ok", true},
        {"code above 5xx", "650 odd\r\n", "RCPT TO:<x@b.example>", "protocol violation", true},
        {"second digit above 5", "290 odd\r\n", "RSET", "protocol violation", true},
        {"two codes in one reply", "250-one\r\n550 two\r\n", "RSET",
         "protocol violation by peer: one reply with two codes (250, 550)", true},
        {"garbage", "hello there\r\n", "RSET", "malformed reply from peer", true},
        {"a reply before the command", "250 unasked\r\n", "RSET",
         "protocol violation by peer: reply before the command (250 unasked)", true},
        // A server may announce that it closes at any time: no fault of the protocol.
        {"421 before the command", "421 4.3.2 shutting down\r\n", "RSET",
         "connection closed by peer: 421 4.3.2 shutting down", false},
        {"334 within AUTH is fine, not within RSET", "334 VXNlcm5hbWU6\r\n", "RSET",
         "protocol violation", true},
    };
    RecordedTranscript log;
    for (const auto& c : cases) {
        // The greeting alone first: the rest is written once the command is on its way, as
        // a server in step with the client would.
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ASSERT_EQ(write(fds[1], "220 ready\r\n", 11), 11);
        SmtpClient client(log, 5);
        ASSERT_EQ(client.Adopt(fds[0], "peer"), 220) << c.name;
        const bool early = std::string(c.name).find("before") != std::string::npos;
        std::thread server([&] {
            if (!early) {
                char byte;
                while (read(fds[1], &byte, 1) == 1 && byte != '\n') {
                }
            }
            EXPECT_EQ(write(fds[1], c.script.data(), c.script.size()),
                      static_cast<ssize_t>(c.script.size()));
        });
        if (early) server.join();
        EXPECT_EQ(client.Command(c.command), 0) << c.name;
        if (!early) server.join();
        EXPECT_EQ(client.LastReply().rfind(c.lastReply, 0), 0u)
            << c.name << ": " << client.LastReply();
        EXPECT_EQ(client.Violated(), c.violated) << c.name;
        EXPECT_FALSE(client.IsOpen()) << c.name;
        close(fds[1]);
    }
}

TEST(SmtpClientTranscript, CredentialsNeverReachItAndAPreparedMessageGoesAsItStands) {
    RecordedTranscript log;
    ScriptedServer server(
        "220 ready\r\n250-relay.example\r\n250-SIZE 1000\r\n250 AUTH LOGIN\r\n"
        "334 VXNlcm5hbWU6\r\n334 UGFzc3dvcmQ6\r\n235 welcome\r\n354 go on\r\n250 taken\r\n");
    SmtpClient client(log, 5);
    client.SetTurnCheck(false);  // every reply is written already
    ASSERT_EQ(client.Adopt(server.ClientEnd(), "relay"), 220);
    ASSERT_EQ(client.Hello("me.example"), 250);
    EXPECT_TRUE(client.OffersSize());
    EXPECT_FALSE(client.OffersPipelining());
    EXPECT_EQ(client.Authenticate("user", "s3cret"), 235);
    EXPECT_EQ(client.Command("DATA"), 354);
    client.SetLogPrefix("m1: ");
    EXPECT_EQ(client.SendDataText("Subject: x\r\n\r\n..stuffed\r\n.\r\n"), 250);
    const std::string sent = server.Received();
    // base64 of the name and the password go on the wire, never into the transcript.
    EXPECT_NE(sent.find("dXNlcg==\r\nczNjcmV0\r\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("DATA\r\nSubject: x\r\n\r\n..stuffed\r\n.\r\n"), std::string::npos) << sent;
    std::string all;
    for (const std::string& line : log.lines) all += line + "\n";
    EXPECT_EQ(all.find("dXNlcg=="), std::string::npos) << all;
    EXPECT_EQ(all.find("czNjcmV0"), std::string::npos) << all;
    EXPECT_NE(all.find("-> ****\n<- 334 UGFzc3dvcmQ6\n-> ****\n"), std::string::npos) << all;
    EXPECT_NE(all.find("m1: -> (message) .\nm1: <- 250 taken\n"), std::string::npos) << all;
}

}  // namespace
