// A queue run from admission to the entry's end, with the DNS and the network stood in for
// (FixedMailHosts, ScriptedNetwork): what a run leaves in the queue folder for each outcome,
// and that a destination is looked up once per run.
#include "rundle/queue_run.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"

#include "common/key_value_file.h"

#include "server/log/syslog_client.h"

#include "rundle/scripted_mail_host.h"

#include "fixtures/temp_device_root.h"

namespace {

constexpr char kCopy[] = "Return-Path: <>\r\nSubject: note\r\n\r\nbody\r\n";

class QueueRunTest : public TempServerRoot {
  protected:
    void SetUp() override {
        TempServerRoot::SetUp();
        SyslogClient::SetTargetPort(SyslogClient::kNoDatagrams);
        MakeFolder("tolvane/queue/index");
        settings_.queueFolder = "\\tolvane\\queue\\";
        settings_.me = "here.example";
        settings_.replyTimeout = 5;
        settings_.concurrency = 4;
    }
    void WriteEntry(const std::string& name, const std::string& recipients) {
        WriteHost("tolvane/queue/index/" + name, recipients);
        WriteHost("tolvane/queue/" + name, kCopy);
    }
    bool Run() {
        QueueRun run(settings_, log_, &hosts_, &network_);
        return run.Run(nullptr);
    }
    // Reads the retry state of an entry into `state`.
    void ReadState(const std::string& name, KeyValueFile& state) {
        ASSERT_TRUE(ExistsHost("tolvane/queue/" + name + ".state"));
        ASSERT_TRUE(state.Load(("\\tolvane\\queue\\" + name + ".state").c_str()));
    }

    RemoteSettings settings_;
    SyslogClient log_;
    FixedMailHosts hosts_;
    ScriptedNetwork network_;
};

TEST_F(QueueRunTest, DeliveredEntriesGoAndTheirDestinationIsLookedUpOnce) {
    hosts_.Set("x.example", {MailHostSource::Result::Found, {"192.0.2.1"}, ""});
    network_.Add("192.0.2.1", HostScript());
    WriteEntry("m1.txt", "a@x.example\r\n");
    WriteEntry("m2.txt", "b@X.example\r\n");
    ASSERT_TRUE(Run());
    EXPECT_EQ(Names(Host("tolvane/queue")), std::vector<std::string>{"index"});
    EXPECT_TRUE(Names(Host("tolvane/queue/index")).empty());
    EXPECT_EQ(hosts_.asked["x.example"], 1);
    std::string sent;
    for (auto& host : network_.Hosts()) sent += host->Transcript();
    EXPECT_NE(sent.find("RCPT TO:<a@x.example>"), std::string::npos) << sent;
    EXPECT_NE(sent.find("RCPT TO:<b@X.example>"), std::string::npos) << sent;
}

TEST_F(QueueRunTest, ADeferredRecipientWaitsForTheRetryTimeAndTheRestGoes) {
    hosts_.Set("x.example", {MailHostSource::Result::Found, {"192.0.2.1"}, ""});
    hosts_.Set("slow.example", {MailHostSource::Result::TryLater, {}, "DNS timed out"});
    HostScript script;
    script.replies["RCPT TO:<b@"] = "452 mailbox full";
    network_.Add("192.0.2.1", script);
    WriteEntry("m1.txt", "a@x.example\r\nb@x.example\r\nc@slow.example\r\n");
    settings_.retryInterval = 600;
    const int64_t before = platform::UnixSeconds();
    ASSERT_TRUE(Run());
    const int64_t after = platform::UnixSeconds();
    EXPECT_EQ(ReadHost("tolvane/queue/index/m1.txt"), "b@x.example\r\nc@slow.example\r\n");
    KeyValueFile state;
    ReadState("m1.txt", state);
    EXPECT_EQ(state.GetInt("attempts"), 1u);
    EXPECT_GE(static_cast<int64_t>(state.GetInt("next")), before + 600);
    EXPECT_LE(static_cast<int64_t>(state.GetInt("next")), after + 600);
    EXPECT_STREQ(state.Get("last:b@x.example"), "452 mailbox full (in reply to RCPT TO)");
    EXPECT_STREQ(state.Get("last:c@slow.example"), "DNS timed out");

    // Not due yet: the next run leaves it alone and asks nobody.
    ASSERT_TRUE(Run());
    EXPECT_EQ(network_.Connected().size(), 1u);
    ReadState("m1.txt", state);
    EXPECT_EQ(state.GetInt("attempts"), 1u);
}

TEST_F(QueueRunTest, ARefusedRecipientOfTheNullSenderIsDroppedWithoutABounce) {
    // The domain does not exist: refused for good without a connection. A message from the
    // null sender is itself a notice, so nothing goes back.
    WriteEntry("m1.txt", "a@nowhere.example\r\n");
    ASSERT_TRUE(Run());
    EXPECT_TRUE(network_.Connected().empty());
    EXPECT_EQ(Names(Host("tolvane/queue")), std::vector<std::string>{"index"});
}

}  // namespace
