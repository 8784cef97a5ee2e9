// DATA's refusals and its write failures (and the storage refusal of MAIL and RCPT), driven
// through Dispatch over a socketpair on a throw-away device root, with the session's log
// datagrams caught on a UDP port. The message paths that end in delivery run against the
// real server in the integration tests; here are the cases that need the process itself: a
// folder that is missing, a storage figure that cannot pass, and a file size limit that
// makes the writes fail.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"
#include "server/smtp/smtp_session.h"

#include "fixtures/changed_setting.h"
#include "fixtures/device_root_fixture.h"

namespace {

namespace fs = std::filesystem;

class SmtpSessionData : public TempServerRoot {
  protected:
    void SetUp() override {
        TempServerRoot::SetUp();
        MakeFolder("tolvane/local/bob");
        MakeFolder("tolvane/queue/index");
        saved_ = {{"TMPDIR", Get("TMPDIR")},
                  {"HOMEDIR", Get("HOMEDIR")},
                  {"STRAGEWATERMARK", Get("STRAGEWATERMARK")}};
        SetSetting("STRAGEWATERMARK", "1");  // the storage test is on

        session_ = std::make_unique<SmtpSession>(nullptr);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        session_->SetHandle(fds_[0]);  // the session owns and closes it
    }

    void TearDown() override {
        session_.reset();
        close(fds_[1]);
        for (const auto& [key, value] : saved_) SetSetting(key.c_str(), value.c_str());
        TempServerRoot::TearDown();
    }

    static std::string Get(const char* key) {
        const char* value = Settings().Get(key);
        return value != nullptr ? value : "";
    }

    // Dispatches one line; returns the reply line the client received, or "" when the
    // session sent nothing.
    std::string Send(const char* text) {
        char line[1000] = {};
        std::strncpy(line, text, SmtpSession::kCommandLineMax);
        EXPECT_TRUE(session_->Dispatch(line).GoesOn()) << text;
        pollfd ready{fds_[1], POLLIN, 0};
        if (poll(&ready, 1, 0) != 1) return "";
        std::string reply;
        char c = 0;
        while (read(fds_[1], &c, 1) == 1 && c != '\n') reply += c;
        if (!reply.empty() && reply.back() == '\r') reply.pop_back();
        return reply;
    }

    void Envelope() {
        ASSERT_EQ(Send("MAIL FROM:<a@example.org>").substr(0, 3), "250");
        ASSERT_EQ(Send("RCPT TO:<bob@localhost>"), "250 ok");
    }

    bool Logged(const std::vector<std::string>& lines, const std::string& priority,
                const std::string& text) {
        for (const std::string& line : lines) {
            if (line.rfind(priority, 0) == 0 && line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    size_t FilesIn(const char* folder) const {
        size_t count = 0;
        for (const auto& entry : fs::directory_iterator(fs::path(Host("tolvane")) / folder)) {
            count += entry.is_regular_file() ? 1 : 0;
        }
        return count;
    }

    std::vector<std::pair<std::string, std::string>> saved_;
    LogCapture capture_;  // before the session, whose log client sends to it
    int fds_[2] = {-1, -1};
    std::unique_ptr<SmtpSession> session_;
};

TEST_F(SmtpSessionData, RefusedDataLeavesCommandModeAndNoFile) {
    struct Case {
        const char* name;
        bool envelope;
        const char* tmpDir;
        const char* homeDir;  // a folder outside the device root has no storage figure
        const char* reply;
    } cases[] = {
        {"no recipients", false, "\\tolvane\\tmp\\", "\\tolvane\\local\\",
         "503 Bad sequence of commands"},
        {"storage low", true, "\\tolvane\\tmp\\", "\\..\\",
         "452 Requested action not taken: insufficient system storage"},
        {"no temporary folder", true, "\\tolvane\\missing\\", "\\tolvane\\local\\",
         "451 Requested action aborted: deliver file create failed."},
    };
    for (const Case& c : cases) {
        SetSetting("TMPDIR", "\\tolvane\\tmp\\");
        SetSetting("HOMEDIR", "\\tolvane\\local\\");
        Send("RSET");
        if (c.envelope) Envelope();
        SetSetting("TMPDIR", c.tmpDir);
        SetSetting("HOMEDIR", c.homeDir);
        EXPECT_EQ(Send("DATA"), c.reply) << c.name;
        EXPECT_EQ(session_->Mode(), SmtpMode::Command) << c.name;
        EXPECT_FALSE(session_->MessageFile().IsOpen()) << c.name;
        EXPECT_EQ(FilesIn("tmp"), 0u) << c.name;
    }
}

// MAIL and RCPT look at the storage too (the integration test of this needs a small volume).
TEST_F(SmtpSessionData, LowStorageRefusesMailAndRcpt) {
    const char* full = "452 Requested action not taken: insufficient system storage";
    SetSetting("HOMEDIR", "\\tolvane\\local\\");
    ASSERT_EQ(Send("MAIL FROM:<a@example.org>").substr(0, 3), "250");
    SetSetting("HOMEDIR", "\\..\\");  // outside the root: no storage figure
    EXPECT_EQ(Send("RCPT TO:<bob@localhost>"), full);
    EXPECT_TRUE(session_->LocalRecipients().IsEmpty());
    EXPECT_EQ(Send("MAIL FROM:<a@example.org>"), full);
    EXPECT_STREQ(session_->Sender(), "");
}

// A write that fails never ends in 250: the rest of the message is swallowed and the final
// "." answers 451, with the file gone and nothing delivered. Message bytes are gathered and
// written in 64 KB pieces, so a small message meets its failure at the "." and a large one
// as soon as a piece is written.
TEST_F(SmtpSessionData, FailedWritesEndIn451) {
    struct Case {
        const char* name;
        rlim_t fileSizeLimit;  // the trace lines take 114 bytes, each body line 102
        int bodyLines;
        SmtpMode modeBeforeEnd;
    } cases[] = {
        {"trace lines", 10, 3, SmtpMode::Data},
        {"trace lines, empty message", 10, 0, SmtpMode::Data},
        {"message line", 250, 3, SmtpMode::Data},
        {"a piece of a large message", 250, 700, SmtpMode::DiscardFailed},
    };
    const std::string body(100, 'x');
    for (const Case& c : cases) {
        Envelope();
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit limited = saved;
        limited.rlim_cur = c.fileSizeLimit;
        auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);  // EFBIG instead of the signal
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);

        std::string dataReply = Send("DATA");
        std::vector<std::string> replies;
        for (int i = 0; i < c.bodyLines; ++i) replies.push_back(Send(body.c_str()));
        SmtpMode modeBeforeEnd = session_->Mode();
        std::string endReply = Send(".");

        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);

        EXPECT_EQ(dataReply.substr(0, 3), "354") << c.name;
        EXPECT_EQ(replies, std::vector<std::string>(static_cast<size_t>(c.bodyLines), ""))
            << c.name;
        EXPECT_EQ(modeBeforeEnd, c.modeBeforeEnd) << c.name;
        EXPECT_EQ(endReply, "451 Requested action aborted: local error in processing") << c.name;
        EXPECT_EQ(session_->Mode(), SmtpMode::Command) << c.name;
        EXPECT_EQ(FilesIn("tmp"), 0u) << c.name;
        EXPECT_EQ(FilesIn("local/bob"), 0u) << c.name;
        EXPECT_EQ(Send("DATA"), "503 Bad sequence of commands") << c.name;
        EXPECT_TRUE(Logged(capture_.TakeLines(), "<19>", "::WriteFile failed at recvDATA."))
            << c.name;
    }
}

}  // namespace
