// A queue run from admission to the entry's end, with the DNS and the network stood in for
// (FakeDnsResolver, ScriptedNetwork): what a run leaves in the queue folder for each outcome,
// that a destination is looked up once per run, and that a slow look-up holds up no other
// destination.
#include "rundle/queue_run.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"

#include "common/key_value_file.h"

#include "server/log/syslog_client.h"
#include "server/dns/dns_fake.h"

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
        QueueRun run(settings_, log_, &dns_, &network_);
        return run.Run(nullptr);
    }
    // Reads the retry state of an entry into `state`.
    void ReadState(const std::string& name, KeyValueFile& state) {
        ASSERT_TRUE(ExistsHost("tolvane/queue/" + name + ".state"));
        ASSERT_TRUE(state.Load(("\\tolvane\\queue\\" + name + ".state").c_str()));
    }

    RemoteSettings settings_;
    SyslogClient log_;
    FakeDnsResolver dns_;
    ScriptedNetwork network_;
};

TEST_F(QueueRunTest, DeliveredEntriesGoAndTheirDestinationIsLookedUpOnce) {
    dns_.AddMx("x.example", 10, "mx.x.example");
    dns_.AddA("mx.x.example", "192.0.2.1");
    network_.Add("192.0.2.1", HostScript());
    WriteEntry("m1.txt", "a@x.example\r\n");
    WriteEntry("m2.txt", "b@X.example\r\n");
    ASSERT_TRUE(Run());
    EXPECT_EQ(Names(Host("tolvane/queue")), std::vector<std::string>{"index"});
    EXPECT_TRUE(Names(Host("tolvane/queue/index")).empty());
    size_t mxQueries = 0;
    for (const DnsQuery& query : dns_.Queries()) mxQueries += query.type == DnsType::Mx;
    EXPECT_EQ(mxQueries, 1u);
    std::string sent;
    for (auto& host : network_.Hosts()) sent += host->Transcript();
    EXPECT_NE(sent.find("RCPT TO:<a@x.example>"), std::string::npos) << sent;
    EXPECT_NE(sent.find("RCPT TO:<b@X.example>"), std::string::npos) << sent;
}

TEST_F(QueueRunTest, ADeferredRecipientWaitsForTheRetryTimeAndTheRestGoes) {
    dns_.AddA("x.example", "192.0.2.1");  // no MX: the domain's own address
    dns_.AddTimeout("slow.example");
    HostScript script;
    script.replies["RCPT TO:<b@"] = "452 mailbox full";
    network_.Add("192.0.2.1", script);
    WriteEntry("m1.txt", "a@x.example\r\nb@x.example\r\nc@slow.example\r\n");
    settings_.retryInterval = 600;
    // The run's time stands still at a whole second of today, so that the entry just
    // written is a few moments old, until the test moves it on.
    platform::ManualClock clock(platform::SystemClock().UnixMilliseconds() / 1000 * 1000);
    platform::ClockOverride useClock(clock);
    const int64_t deferredAt = clock.UnixMilliseconds() / 1000;
    ASSERT_TRUE(Run());
    EXPECT_EQ(ReadHost("tolvane/queue/index/m1.txt"), "b@x.example\r\nc@slow.example\r\n");
    KeyValueFile state;
    ReadState("m1.txt", state);
    EXPECT_EQ(state.GetInt("attempts"), 1u);
    EXPECT_EQ(static_cast<int64_t>(state.GetInt("next")), deferredAt + 600);
    EXPECT_STREQ(state.Get("last:b@x.example"), "452 mailbox full (in reply to RCPT TO)");
    EXPECT_STREQ(state.Get("last:c@slow.example"), "DNS lookup timed out (slow.example)");

    // Not due yet, up to and including the second before the retry time: the next run
    // leaves it alone and asks nobody.
    clock.Advance(599'999);
    ASSERT_TRUE(Run());
    EXPECT_EQ(network_.Connected().size(), 1u);
    ReadState("m1.txt", state);
    EXPECT_EQ(state.GetInt("attempts"), 1u);

    // At the retry time it is tried again, and still deferred it waits twice as long.
    clock.Advance(1);
    ASSERT_TRUE(Run());
    EXPECT_EQ(network_.Connected().size(), 2u);
    ReadState("m1.txt", state);
    EXPECT_EQ(state.GetInt("attempts"), 2u);
    EXPECT_EQ(static_cast<int64_t>(state.GetInt("next")), deferredAt + 600 + 1200);
    EXPECT_EQ(ReadHost("tolvane/queue/index/m1.txt"), "b@x.example\r\nc@slow.example\r\n");
}

TEST_F(QueueRunTest, ARefusedRecipientOfTheNullSenderIsDroppedWithoutABounce) {
    // The domain does not exist: refused for good without a connection. A message from the
    // null sender is itself a notice, so nothing goes back.
    WriteEntry("m1.txt", "a@nowhere.example\r\n");
    ASSERT_TRUE(Run());
    EXPECT_TRUE(network_.Connected().empty());
    EXPECT_EQ(Names(Host("tolvane/queue")), std::vector<std::string>{"index"});
}

// The zone of a test behind a gate: a look-up of slow.example stays in flight until the test
// opens the gate, and the look-up of mx.x.example starts only once it is in flight, so the
// second look-up always runs while the first is waiting.
class GatedDns : public DnsResolver {
  public:
    explicit GatedDns(DnsResolver& zone) : zone_(zone) {}
    std::vector<DnsAnswer> LookupAll(const std::vector<DnsQuery>& queries,
                                     DnsClock::time_point deadline) override {
        const std::string& name = queries.front().name;
        std::unique_lock<std::mutex> hold(mutex_);
        if (name == "slow.example") {
            slowAsked_ = true;
            changed_.notify_all();
            changed_.wait(hold, [this] { return open_; });
        } else if (name == "mx.x.example") {
            changed_.wait(hold, [this] { return slowAsked_ || open_; });
        }
        hold.unlock();
        std::vector<DnsAnswer> answers = zone_.LookupAll(queries, deadline);
        hold.lock();
        if (name == "mx.x.example") {
            fastAnswered_ = true;
            changed_.notify_all();
        }
        return answers;
    }
    // True when mx.x.example was answered within `limit`; opens the gate either way.
    bool FastAnsweredWhileSlowWaits(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> hold(mutex_);
        const bool answered = changed_.wait_for(hold, limit, [this] { return fastAnswered_; });
        open_ = true;
        changed_.notify_all();
        return answered;
    }

  private:
    DnsResolver& zone_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool slowAsked_ = false;
    bool fastAnswered_ = false;
    bool open_ = false;
};

TEST_F(QueueRunTest, ARefusedRecipientIsBouncedAndTheBounceGoesOutInTheSameRun) {
    // The sender is elsewhere: the bounce becomes a queue entry of its own, from the null
    // sender, which the run sends on once the listed entries are done.
    dns_.AddMx("x.example", 10, "mx.x.example");
    dns_.AddA("mx.x.example", "192.0.2.1");
    dns_.AddA("far.example", "192.0.2.2");
    HostScript refusing;
    refusing.replies["RCPT TO:<b@"] = "550 5.1.1 no such user";
    network_.Add("192.0.2.1", refusing);
    network_.Add("192.0.2.2", HostScript());
    WriteHost("tolvane/queue/index/m1.txt", "a@x.example\r\nb@x.example\r\n");
    WriteHost("tolvane/queue/m1.txt",
              "Return-Path: <s@far.example>\r\nSubject: note\r\n\r\nbody\r\n");
    ASSERT_TRUE(Run());
    EXPECT_EQ(Names(Host("tolvane/queue")), std::vector<std::string>{"index"});
    ASSERT_EQ(network_.Connected(), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
    const std::string bounce = network_.Hosts()[1]->Transcript();
    EXPECT_EQ(bounce.find("MAIL FROM:<>\nRCPT TO:<s@far.example>\nDATA\n"), bounce.find("MAIL"))
        << bounce;
    EXPECT_NE(bounce.find("b@x.example"), std::string::npos) << bounce;
    EXPECT_NE(bounce.find("550 5.1.1 no such user"), std::string::npos) << bounce;
    EXPECT_EQ(bounce.find("a@x.example"), std::string::npos) << bounce;  // delivered
}

TEST_F(QueueRunTest, ASlowLookUpHoldsUpNoOtherDestination) {
    dns_.AddMx("slow.example", 10, "mx.slow.example");
    dns_.AddMx("x.example", 10, "mx.x.example");
    dns_.AddA("mx.x.example", "192.0.2.1");
    dns_.AddTimeout("mx.slow.example");
    network_.Add("192.0.2.1", HostScript());
    WriteEntry("m1.txt", "a@slow.example\r\nb@x.example\r\n");
    GatedDns gated(dns_);
    bool ran = false;
    std::thread run([&] {
        QueueRun queueRun(settings_, log_, &gated, &network_);
        ran = queueRun.Run(nullptr);
    });
    // Generous: the machine may be busy; a run that looks up one destination at a time never
    // gets there, however long it is given.
    EXPECT_TRUE(gated.FastAnsweredWhileSlowWaits(std::chrono::seconds(60)));
    run.join();
    EXPECT_TRUE(ran);
    EXPECT_EQ(ReadHost("tolvane/queue/index/m1.txt"), "a@slow.example\r\n");
}

}  // namespace
