// How rundle's SMTP client reads a receiving server's replies: scripted servers on the
// other end of a socket pair (the whole script written up front and the end shut, so a
// missing line is a closed connection, never a wait).
#include "rundle/smtp_client.h"

#include <string>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/log/syslog_client.h"

namespace {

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

  private:
    int fds_[2] = {-1, -1};
};

TEST(SmtpClientReplies, CodesTextsAndAuthKeywords) {
    SyslogClient log;
    ScriptedServer server(
        "220-relay.example first\r\n220 ready\r\n"
        "250-relay.example\r\n250-SIZE 100\r\n250-AUTH=LOGIN\r\n250-AUTH PLAIN CRAM-MD5\r\n"
        "250 8BITMIME\r\n"
        "452\r\n");
    SmtpClient client(log, 5);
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
    SyslogClient log;
    for (const auto& c : cases) {
        ScriptedServer server(c.script);
        SmtpClient client(log, 5);
        EXPECT_EQ(client.Adopt(server.ClientEnd(), "peer"), 0) << c.name;
        EXPECT_EQ(client.LastReply(), c.lastReply) << c.name;
        EXPECT_EQ(client.Command("NOOP"), 0) << c.name;  // the connection is gone
    }
}

}  // namespace
