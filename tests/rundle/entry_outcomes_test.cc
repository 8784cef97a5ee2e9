// What the tries at a queue entry leave in its index and retry state, and when it is tried
// again or given up. The times are passed in: the tests set the clock.
#include "rundle/entry_outcomes.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/key_value_file.h"

#include "server/log/syslog_client.h"

#include "rundle/retry_schedule.h"
#include "rundle/retry_state.h"

namespace {

using Kind = RecipientOutcome::Kind;

// The defaults describe a try that reached no host: relay "none" leaves no "remote:" entry in the
// state, and an empty tls is logged as "tls=none".
RecipientOutcome Outcome(const std::string& address, Kind kind, const std::string& reply,
                         const std::string& relay = "none", const std::string& tls = "") {
    RecipientOutcome o;
    o.address = address;
    o.kind = kind;
    o.reply = reply;
    o.relay = relay;
    o.tls = tls;
    return o;
}

// Holds one queue entry in memory: three recipients in two domains, one of them with a capital
// letter so that lower-casing shows.
class EntryOutcomesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* r : {"a@x.example", "b@x.example", "c@Y.example"}) {
            recipients_.Set(r, "");
        }
    }
    // Joins the addresses in index order, each followed by a space, so one comparison checks both
    // who is left and in what order.
    std::string Index() const {
        std::string out;
        for (const char* r = recipients_.First(); r != nullptr; r = recipients_.Next(r)) {
            out += std::string(r) + " ";
        }
        return out;
    }
    // The returned function writes to this fixture's lines_, so it must not outlive the test.
    EntryLogLine Log() {
        return [this](unsigned severity, const std::string& text) {
            lines_.emplace_back(severity, text);
        };
    }

    // The addresses are the keys; their values stay empty.
    KeyValueFile recipients_;
    // Keys are a prefix and the address as spelled in the index: "failed:" for a final refusal,
    // "remote:" for the host that gave it, "last:" for the latest temporary reply.
    KeyValueFile state_;
    std::vector<std::pair<unsigned, std::string>> lines_;
};

TEST_F(EntryOutcomesTest, EachOutcomeLeavesItsMarkAndItsLines) {
    bool deferred = false;
    // The two results are independent: the return value tells of a delivery, deferred of a
    // recipient left for a later try. This mix sets both.
    const bool delivered = RecordOutcomes(
        "x.example",
        {Outcome("a@x.example", Kind::Delivered, "250 ok", "mx.x.example[192.0.2.1]:25", "TLSv1.3"),
         Outcome("b@x.example", Kind::Failed, "550 no\x1b[2J user", "mx.x.example[192.0.2.1]:25"),
         Outcome("c@Y.example", Kind::Deferred, "connection lost")},
        recipients_, state_, deferred, 1.5, Log());
    EXPECT_TRUE(delivered);
    EXPECT_TRUE(deferred);
    // Only the delivered recipient leaves the index. The refused one stays until its bounce is
    // stored, the deferred one for its next try.
    EXPECT_EQ(Index(), "b@x.example c@Y.example ");
    // The escape byte in the host's reply becomes "?", in the stored reason as in the log line, so
    // a reply cannot send control sequences to a terminal.
    EXPECT_STREQ(state_.Get("failed:b@x.example"), "550 no?[2J user");
    EXPECT_STREQ(state_.Get("remote:b@x.example"), "mx.x.example[192.0.2.1]:25");
    EXPECT_STREQ(state_.Get("last:c@Y.example"), "connection lost");
    EXPECT_EQ(state_.Get("remote:c@Y.example"), nullptr);  // no host was reached
    // Two lines per recipient, in the order of the outcomes: first the "to=" line with its fields,
    // then a sentence.
    ASSERT_EQ(lines_.size(), 6u);
    EXPECT_EQ(lines_[0].second,
              "to=<a@x.example> relay=mx.x.example[192.0.2.1]:25 delay=1.50 tls=TLSv1.3 "
              "status=sent (250 ok)");
    EXPECT_EQ(lines_[1].second, "delivered to (a@x.example) via x.example over TLSv1.3: 250 ok");
    EXPECT_EQ(lines_[3], std::make_pair(unsigned{kSeverityWarning},
                                        std::string("delivery to (b@x.example) failed without "
                                                    "TLS: 550 no?[2J user")));
    EXPECT_EQ(lines_[4].second,
              "to=<c@Y.example> relay=none delay=1.50 tls=none status=deferred (connection lost)");
    EXPECT_EQ(lines_[5].second, "delivery to (c@Y.example) deferred: connection lost");
}

TEST_F(EntryOutcomesTest, RecipientsToTryGoByDestinationInIndexOrder) {
    state_.Set("failed:b@x.example", "550 no");
    recipients_.Set("d@x.example", "");
    // With no relay name, recipients are grouped by their own domain, and the groups follow the
    // first appearance of each domain in the index.
    const std::vector<RecipientGroup> byDomain = RecipientsToTry(recipients_, state_, "");
    ASSERT_EQ(byDomain.size(), 2u);
    EXPECT_EQ(byDomain[0].destination, "x.example");
    ASSERT_EQ(byDomain[0].recipients.size(), 2u);  // b is refused already
    EXPECT_EQ(byDomain[0].recipients[1].address, "d@x.example");
    EXPECT_EQ(byDomain[1].destination, "y.example");  // domains in lower case
    // A relay takes everything in one group whatever the domain: a, c and d, with b left out again
    // as refused.
    const std::vector<RecipientGroup> byRelay = RecipientsToTry(recipients_, state_, "relay.lan");
    ASSERT_EQ(byRelay.size(), 1u);
    EXPECT_EQ(byRelay[0].recipients.size(), 3u);
    // An address with nothing after the "@" has no destination, shown by the empty string.
    EXPECT_EQ(DestinationOf("no-domain@", ""), "");
}

TEST_F(EntryOutcomesTest, ExpiryRefusesWhatIsLeftWithTheLastReply) {
    state_.Set("failed:a@x.example", "550 no");
    state_.Set("last:b@x.example", "451 busy");
    // The lifetime of 3600 goes into the reason's text and the 0 is logged as "delay=0.00". A
    // recipient already refused keeps its own reason; b has a last reply to quote and c has none.
    ExpireRecipients(recipients_, state_, 3600, 0, Log());
    EXPECT_STREQ(state_.Get("failed:a@x.example"), "550 no");  // kept as it was
    EXPECT_STREQ(state_.Get("failed:b@x.example"),
                 "not delivered within 3600 seconds; last reply: 451 busy");
    EXPECT_STREQ(state_.Get("failed:c@Y.example"), "not delivered within 3600 seconds");
    // Two lines each for b and c. Unlike in RecordOutcomes, the "to=" line comes second here.
    ASSERT_EQ(lines_.size(), 4u);
    EXPECT_EQ(lines_[1].second,
              "to=<b@x.example> relay=none delay=0.00 tls=none status=bounced (not delivered "
              "within 3600 seconds; last reply: 451 busy)");
}

TEST_F(EntryOutcomesTest, ABounceTakesTheRefusedAndForgetsThemOnceStored) {
    EXPECT_FALSE(HasBouncePending(recipients_, state_));
    state_.Set("failed:b@x.example", "550 no");
    state_.Set("remote:b@x.example", "mx[192.0.2.1]:25");
    state_.Set("last:b@x.example", "451 earlier");
    // State without a recipient in the index must not reach a bounce, which is why just one
    // refusal is found below.
    state_.Set("failed:gone@x.example", "550 not in the index");
    EXPECT_TRUE(HasBouncePending(recipients_, state_));
    const std::vector<RecipientOutcome> refused = RefusedRecipients(recipients_, state_);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].reply, "550 no");
    EXPECT_EQ(refused[0].relay, "mx[192.0.2.1]:25");
    // Index and state are cleared together: a recipient left in the index without its "failed:"
    // mark would be tried again.
    ForgetRefused(refused, recipients_, state_);
    EXPECT_EQ(Index(), "a@x.example c@Y.example ");
    for (const char* key : {"failed:b@x.example", "remote:b@x.example", "last:b@x.example"}) {
        EXPECT_EQ(state_.Get(key), nullptr) << key;
    }
}

// The wait is the base doubled for each earlier try and counted from the time passed in: 1000 +
// 300 = 1300, then 1300 + 600 = 1900, then 1900 + 1200 = 3100. The entry is due at exactly the
// stored second.
TEST(RetrySchedule, DoublesFromTheLastTryAndIsDueThen) {
    KeyValueFile state;
    EXPECT_TRUE(IsDue(state, 1000));  // never tried
    ScheduleRetry(state, 1000, 300);
    EXPECT_EQ(state.GetInt(kStateAttempts), 1u);
    EXPECT_EQ(state.GetInt(kStateNext), 1300u);
    EXPECT_FALSE(IsDue(state, 1299));
    EXPECT_TRUE(IsDue(state, 1300));
    ScheduleRetry(state, 1300, 300);
    ScheduleRetry(state, 1900, 300);
    EXPECT_EQ(state.GetInt(kStateAttempts), 3u);
    EXPECT_EQ(state.GetInt(kStateNext), 1900u + 1200u);
}

// Time held is taken off the age before it is compared with the lifetime of 3600: 4000 - 600 =
// 3400 is still within it, 4201 - 600 = 3601 is over. While the held mark is set, age does not
// count at all.
TEST(RetrySchedule, LifetimeCountsWithoutTheTimeHeld) {
    const struct {
        const char* held;
        const char* heldSeconds;
        int64_t age;
        bool expired;
    } cases[] = {
        {nullptr, nullptr, 3600, false},  // exactly the lifetime: not yet
        {nullptr, nullptr, 3601, true},
        {nullptr, "600", 4000, false},  // 3400 s in the queue, the rest held
        {nullptr, "600", 4201, true},
        {"1000", nullptr, 999999, false},  // held now: never expires
    };
    for (const auto& c : cases) {
        KeyValueFile state;
        // A null leaves the key out altogether, because the presence of the held mark is what
        // makes an entry held.
        if (c.held != nullptr) state.Set(kStateHeld, c.held);
        if (c.heldSeconds != nullptr) state.Set(kStateHeldSeconds, c.heldSeconds);
        EXPECT_EQ(IsExpired(state, c.age, 3600), c.expired) << c.age;
        EXPECT_EQ(IsHeld(state), c.held != nullptr);
    }
}

}  // namespace
