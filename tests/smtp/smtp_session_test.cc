// The envelope as the session records it for delivery: the sender's recorded form and the
// recipient table's order and duplicates. Driven through Dispatch over a socketpair with
// the built-in settings (ME "localhost", no refused senders, no accepted domains) on a
// throw-away device root where bob and postmaster have mailbox folders.
#include "server/smtp/smtp_session.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/key_value_file.h"

#include "fixtures/temp_device_root.h"

namespace {

class SmtpSessionEnvelope : public TempServerRoot {
  protected:
    void SetUp() override {
        TempServerRoot::SetUp();
        MakeFolder("tolvane/local/bob");
        MakeFolder("tolvane/local/postmaster");
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        session_.SetHandle(fds_[0]);  // the session owns and closes it
    }
    void TearDown() override {
        close(fds_[1]);
        TempServerRoot::TearDown();
    }

    // Dispatches one command line and returns the reply line the client side received.
    std::string Command(const char* text) {
        char line[1000] = {};
        std::strncpy(line, text, SmtpSession::kCommandLineMax);
        EXPECT_TRUE(session_.Dispatch(line).GoesOn()) << text;
        std::string reply;
        char c = 0;
        while (read(fds_[1], &c, 1) == 1 && c != '\n') reply += c;
        if (!reply.empty() && reply.back() == '\r') reply.pop_back();
        return reply;
    }

    static std::vector<std::string> Keys(const KeyValueFile& table) {
        std::vector<std::string> keys;
        for (const char* key = table.First(); key != nullptr; key = table.Next(key)) {
            keys.emplace_back(key);
        }
        return keys;
    }

    int fds_[2] = {-1, -1};
    SmtpSession session_{nullptr};
};

TEST_F(SmtpSessionEnvelope, SenderIsRecordedInItsStoredForm) {
    struct Case {
        const char* line;
        const char* sender;
    } cases[] = {
        {"MAIL FROM:<>", "<>"},
        {"MAIL FROM:<user>", "user@localhost"},
        {"MAIL FROM: <@relay.example:alice@example.org> SIZE=5", "alice@example.org"},
        {"MAIL FROM:<a b@example.org>", ""},  // refused: no sender left
    };
    for (const Case& c : cases) {
        Command(c.line);
        EXPECT_STREQ(session_.Sender(), c.sender) << c.line;
    }
}

TEST_F(SmtpSessionEnvelope, RecipientsKeepOrderOnceEachAndEndWithTheTransaction) {
    EXPECT_EQ(Command("MAIL FROM:<alice@example.org>").substr(0, 3), "250");
    for (const char* line :
         {"RCPT TO:<bob@localhost>", "RCPT TO:<postmaster>", "RCPT TO:<BOB@LOCALHOST>"}) {
        EXPECT_EQ(Command(line), "250 ok") << line;
    }
    // A repeated address is held once, at the place and in the letters of its last RCPT.
    EXPECT_EQ(Keys(session_.LocalRecipients()),
              (std::vector<std::string>{"postmaster@localhost", "BOB@LOCALHOST"}));
    EXPECT_TRUE(session_.RemoteRecipients().IsEmpty());

    // A new MAIL starts a new transaction, even when it is refused.
    Command("MAIL FROM:");
    EXPECT_TRUE(session_.LocalRecipients().IsEmpty());
    EXPECT_STREQ(session_.Sender(), "");

    Command("MAIL FROM:<alice@example.org>");
    Command("RCPT TO:<bob>");
    EXPECT_EQ(Command("RSET").substr(0, 3), "250");
    EXPECT_TRUE(session_.LocalRecipients().IsEmpty());
    EXPECT_STREQ(session_.Sender(), "");
    EXPECT_EQ(session_.Mode(), SmtpMode::Command);
}

}  // namespace
