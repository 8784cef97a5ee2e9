// The lines of a queue run: how many conversations each destination gets, which goes
// first, and when a destination is not tried again.
#include "rundle/destination_lines.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

using Kind = RecipientOutcome::Kind;

// One recipient per job is enough, since the lines count jobs and not recipients.
std::unique_ptr<DeliveryJob> JobFor(const std::string& address) {
    auto job = std::make_unique<DeliveryJob>();
    job->outcomes.resize(1);
    job->outcomes[0].address = address;
    return job;
}

// Pick only chooses. The caller counts the conversation in active and removes a job with Take, and
// the next Pick judges by both.
TEST(DestinationLines, OneConversationUntilAHostHasTakenMail) {
    DestinationLines lines;
    for (int i = 0; i < 4; ++i) lines.Add("x.example", JobFor("a@x.example"));
    Destination* first = lines.Pick(3);
    ASSERT_NE(first, nullptr);
    ++first->active;
    first->Take();
    EXPECT_EQ(lines.Pick(3), nullptr);  // not proven: the first finds out alone
    // Note returns true only when it changes what is known of the destination, here that it is now
    // proven.
    EXPECT_TRUE(first->Note(true, false, ""));
    EXPECT_FALSE(first->Note(true, false, ""));  // no change the second time
    for (int open = 1; open < 3; ++open) {
        Destination* more = lines.Pick(3);
        ASSERT_EQ(more, first);
        ++more->active;
        more->Take();
    }
    EXPECT_EQ(lines.Pick(3), nullptr);  // REMOTEHOSTCONCURRENCY reached
    // Four jobs were added and three taken, one for each open conversation.
    EXPECT_EQ(first->waiting.size(), 1u);
}

// With nothing open to either, b wins by two waiting jobs to one. Once b has a conversation, a has
// fewer and goes first although its line is shorter.
TEST(DestinationLines, FewestConversationsFirstThenTheLongestLine) {
    DestinationLines lines;
    lines.Add("a.example", JobFor("1@a.example"));
    lines.Add("b.example", JobFor("1@b.example"));
    lines.Add("b.example", JobFor("2@b.example"));
    Destination* b = lines.Pick(2);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->group, "b.example");
    // Set by hand in place of a Note; an unproven b would be held to its one conversation and the
    // later Pick(2) could not return it.
    b->proven = true;
    ++b->active;
    b->Take();
    Destination* a = lines.Pick(2);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->group, "a.example");  // none open to it yet
    ++a->active;
    a->Take();
    // The line of a is empty now, while b has one job left and one conversation open, below the
    // cap of 2.
    EXPECT_EQ(lines.Pick(2), b);
    EXPECT_EQ(lines.Pick(0), nullptr);  // a cap of 0 is taken as 1
}

TEST(DestinationLines, ADestinationThatFailedTheRunIsNotTriedAgain) {
    const struct {
        bool late;
        const char* violation;
        const char* barred;
    } cases[] = {
        {true, "", "not tried: x.example timed out earlier in this run"},
        {false, "500 what?",
         "not tried: x.example broke the SMTP protocol earlier in this run (500 what?)"},
    };
    for (const auto& c : cases) {
        Destination d;
        d.group = "x.example";
        d.found = MailRoute::Result::Found;
        std::vector<RecipientOutcome> outcomes(1);
        outcomes[0].relay = "mx[192.0.2.1]:25";
        outcomes[0].timedOut = c.late;
        outcomes[0].violated = *c.violation != '\0';
        outcomes[0].reply = c.violation;
        // Nothing is held against a fresh destination: an empty bar together with a successful
        // look-up leaves the outcomes unsettled, so the job must be tried.
        EXPECT_EQ(d.Barred(), "");
        EXPECT_FALSE(d.SettleUntried(d.Barred(), outcomes));
        // One bad outcome is enough to bar the destination, and true reports that change.
        EXPECT_TRUE(d.NoteOutcomes(outcomes, false));
        EXPECT_FALSE(d.proven);  // the connection did not survive
        EXPECT_EQ(d.Barred(), c.barred);
        std::vector<RecipientOutcome> later(2);
        // Every recipient of a later job gets the bar as its reply. They are deferred, not failed,
        // because the bar speaks of this run only.
        EXPECT_TRUE(d.SettleUntried(d.Barred(), later));
        for (const RecipientOutcome& o : later) {
            EXPECT_EQ(o.kind, Kind::Deferred);
            EXPECT_EQ(o.reply, c.barred);
        }
    }
}

// No bar is passed, so the look-up result alone decides: a domain that is not found is final, a
// look-up to repeat later leaves the recipients deferred. Both copy the look-up's reason into each
// recipient's reply.
TEST(DestinationLines, ALookUpWithoutHostsSettlesWithoutATry) {
    const struct {
        MailRoute::Result found;
        Kind kind;
    } cases[] = {
        {MailRoute::Result::NotFound, Kind::Failed},
        {MailRoute::Result::TryLater, Kind::Deferred},
    };
    for (const auto& c : cases) {
        Destination d;
        d.found = c.found;
        d.why = "why not";
        std::vector<RecipientOutcome> outcomes(2);
        EXPECT_TRUE(d.SettleUntried("", outcomes));
        for (const RecipientOutcome& o : outcomes) {
            EXPECT_EQ(o.kind, c.kind);
            EXPECT_EQ(o.reply, "why not");
        }
    }
}

}  // namespace
