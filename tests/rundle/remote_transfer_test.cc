// The SMTP conversation of remote delivery, against scripted hosts: how each recipient is
// settled by the replies, which host is tried next, and how a message's end held back on a
// pipelining connection is settled by the next message.
#include "rundle/remote_transfer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/log/syslog_client.h"

#include "rundle/scripted_mail_host.h"

#include "fixtures/temp_device_root.h"

namespace {

using Kind = RecipientOutcome::Kind;

// Shared setup for conversations with scripted hosts. Each conversation is a local of its test,
// declared after the network it uses, so it goes first. That order matters because a host's
// destructor joins its thread, which ends only at QUIT, a dropped message end or a closed client
// socket.
class RemoteConversationTest : public TempDeviceRoot {
  protected:
    void SetUp() override {
        TempDeviceRoot::SetUp();
        SyslogClient::SetTargetPort(SyslogClient::kNoDatagrams);
        // The text carries the two lines that delivery must change: a leading Return-Path, which
        // is not sent, and ".dot", which goes out as "..dot".
        WriteHost("copy.txt",
                  "Return-Path: <s@here.example>\r\nSubject: hi\r\n\r\nfirst\r\n.dot\r\n");
        target_.hostLabel = "there.example";
        target_.port = 25;
    }

    // Only the address is filled in, in the order given, so tests can pick a recipient's outcome
    // by its index.
    std::vector<RecipientOutcome> To(const std::vector<std::string>& addresses) {
        std::vector<RecipientOutcome> outcomes(addresses.size());
        for (size_t i = 0; i < addresses.size(); ++i) outcomes[i].address = addresses[i];
        return outcomes;
    }

    // With holdEnd the conversation keeps a pointer to the outcomes, as Held() shows, so the
    // vector must stay in place until its end is settled.
    void Deliver(RemoteConversation& conversation, std::vector<RecipientOutcome>& outcomes,
                 bool holdEnd = false) {
        conversation.Deliver("m1", "s@here.example", "\\copy.txt", outcomes, holdEnd);
    }

    SyslogClient log_;
    ScriptedNetwork network_;
    TransferTarget target_;
};

TEST_F(RemoteConversationTest, EachRecipientIsSettledByItsOwnReply) {
    // Pipelining may change how commands are grouped but not their order or the result, so both
    // passes expect the same transcript.
    for (const bool pipelining : {true, false}) {
        SCOPED_TRACE(pipelining ? "pipelining" : "one by one");
        // A new network for each pass, in place of the fixture's, so that Hosts().at(0) is this
        // pass's host.
        ScriptedNetwork network;
        HostScript script;
        script.pipelining = pipelining;
        // Replies are matched by the start of the line: b gets 550 and c gets 451, while a matches
        // neither and gets the host's usual "250 ok".
        script.replies["RCPT TO:<b@"] = "550 no such user";
        script.replies["RCPT TO:<c@"] = "451 try later";
        network.Add("192.0.2.1", script);
        target_.addresses = {"192.0.2.1"};
        std::vector<RecipientOutcome> outcomes =
            To({"a@there.example", "b@there.example", "c@there.example"});
        {
            // The inner scope ends the conversation before Transcript() is called below, since
            // that waits for the host's thread to finish.
            RemoteConversation conversation(target_, "me.example", 5, log_, &network);
            Deliver(conversation, outcomes);
            // One accepted recipient is enough for the message to be sent and counted, though the
            // other two were refused.
            EXPECT_EQ(conversation.MessagesOnConnection(), 1u);
        }
        EXPECT_EQ(outcomes[0].kind, Kind::Delivered);
        // A delivered recipient carries the answer to the message's end. A refused one carries the
        // answer to its own RCPT TO, with that command named after it.
        EXPECT_EQ(outcomes[0].reply, "250 queued as 1");
        EXPECT_EQ(outcomes[1].kind, Kind::Failed);
        EXPECT_EQ(outcomes[1].reply, "550 no such user (in reply to RCPT TO)");
        EXPECT_EQ(outcomes[2].kind, Kind::Deferred);
        EXPECT_EQ(outcomes[2].reply, "451 try later (in reply to RCPT TO)");
        for (const RecipientOutcome& o : outcomes) {
            EXPECT_EQ(o.relay, "there.example[192.0.2.1]:25");
            EXPECT_EQ(o.tls, "");
            EXPECT_FALSE(o.timedOut);
        }
        // The Return-Path line stays behind; a line that starts with a dot is stuffed.
        EXPECT_EQ(network.Hosts().at(0)->Transcript(),
                  "EHLO me.example\nMAIL FROM:<s@here.example>\nRCPT TO:<a@there.example>\n"
                  "RCPT TO:<b@there.example>\nRCPT TO:<c@there.example>\nDATA\n"
                  "Subject: hi\n\nfirst\n..dot\n.\nQUIT\n");
    }
}

TEST_F(RemoteConversationTest, HostsAreTriedInOrderUntilOneTakesTheTransaction) {
    HostScript busy;
    busy.greeting = "421 too busy";
    HostScript deferring;
    // A temporary answer to MAIL passes the message on to the next host; a 550 there would settle
    // it at once, as the next test shows.
    deferring.replies["MAIL"] = "451 local problem";
    network_.Add("192.0.2.2", busy);
    network_.Add("192.0.2.3", deferring);
    network_.Add("2001:db8::4", HostScript());
    // The first address was never added to the network, so its connection is refused. The next two
    // fail at the greeting and at MAIL, and the fourth takes the message.
    target_.addresses = {"192.0.2.1", "192.0.2.2", "192.0.2.3", "2001:db8::4"};
    std::vector<RecipientOutcome> outcomes = To({"a@there.example"});
    RemoteConversation conversation(target_, "me.example", 5, log_, &network_);
    Deliver(conversation, outcomes);
    conversation.Close();
    EXPECT_EQ(outcomes[0].kind, Kind::Delivered);
    EXPECT_EQ(outcomes[0].relay, "there.example[2001:db8::4]:25");
    EXPECT_EQ(network_.Connected(),
              (std::vector<std::string>{"192.0.2.2", "192.0.2.3", "2001:db8::4"}));
}

TEST_F(RemoteConversationTest, FailuresBeforeAnyRecipientIsSettled) {
    const struct {
        const char* name;
        bool reachable;
        const char* mailReply;
        Kind kind;
        const char* reply;
        const char* relay;
    } cases[] = {
        // No host answers: the last failure, and no host named.
        {"unreachable", false, "", Kind::Deferred,
         "connection to 192.0.2.1:25 failed: Connection refused", "none"},
        // A permanent refusal of the sender settles every recipient at the first host.
        {"sender refused", true, "550 sender blocked", Kind::Failed,
         "550 sender blocked (in reply to MAIL FROM)", "there.example[192.0.2.1]:25"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedNetwork network;
        // Leaving the network empty is what makes the host unreachable: Connect then fails with
        // "Connection refused", the tail of the reply expected above. The mailReply of that case
        // is not used.
        if (c.reachable) {
            HostScript script;
            script.replies["MAIL"] = c.mailReply;
            network.Add("192.0.2.1", script);
        }
        target_.addresses = {"192.0.2.1"};
        std::vector<RecipientOutcome> outcomes = To({"a@there.example", "b@there.example"});
        RemoteConversation conversation(target_, "me.example", 5, log_, &network);
        Deliver(conversation, outcomes);
        conversation.Close();
        for (const RecipientOutcome& o : outcomes) {
            EXPECT_EQ(o.kind, c.kind);
            EXPECT_EQ(o.reply, c.reply);
            EXPECT_EQ(o.relay, c.relay);
        }
    }
}

TEST_F(RemoteConversationTest, AHeldEndIsSettledByTheNextMessage) {
    network_.Add("192.0.2.1", HostScript());
    target_.addresses = {"192.0.2.1"};
    // Both vectors are declared before the conversation and so outlive it, as it points to
    // whichever one is held.
    std::vector<RecipientOutcome> first = To({"a@there.example"});
    std::vector<RecipientOutcome> second = To({"b@there.example"});
    RemoteConversation conversation(target_, "me.example", 5, log_, &network_);
    Deliver(conversation, first, true);
    ASSERT_EQ(conversation.Held(), &first);
    EXPECT_EQ(first[0].kind, Kind::Deferred);  // not settled before its end is answered
    // Sending the second message brings in the answer to the first one's end, so first is settled
    // here while second takes its place as the held one.
    Deliver(conversation, second, true);
    EXPECT_EQ(first[0].kind, Kind::Delivered);
    EXPECT_EQ(conversation.Held(), &second);
    // With no further message to carry it, the held end is settled by this call. The connection is
    // closed afterwards, which also lets Transcript() below return.
    conversation.EndHeld(true);
    EXPECT_EQ(second[0].kind, Kind::Delivered);
    EXPECT_EQ(conversation.Held(), nullptr);
    EXPECT_FALSE(conversation.IsOpen());
    // One connection, no RSET: the end of the first goes with the second's commands.
    ASSERT_EQ(network_.Hosts().size(), 1u);
    const std::string sent = network_.Hosts()[0]->Transcript();
    EXPECT_EQ(sent.find("RSET"), std::string::npos);
    // The final dot of the first message is followed directly by the second's MAIL, with no
    // command in between.
    EXPECT_NE(sent.find("..dot\n.\nMAIL FROM:<s@here.example>\nRCPT TO:<b@there.example>"),
              std::string::npos)
        << sent;
}

TEST_F(RemoteConversationTest, AConnectionLostAtTheEndLeavesTheMessageDeferred) {
    HostScript script;
    // The host accepts every command and reads the whole message, then shuts the socket instead of
    // sending its "250 queued as 1".
    script.dropAtEnd = true;
    network_.Add("192.0.2.1", script);
    target_.addresses = {"192.0.2.1"};
    std::vector<RecipientOutcome> outcomes = To({"a@there.example"});
    RemoteConversation conversation(target_, "me.example", 5, log_, &network_);
    Deliver(conversation, outcomes);
    // Without an answer to the end, nobody can tell whether the host took the message, so it must
    // not count as delivered.
    EXPECT_EQ(outcomes[0].kind, Kind::Deferred);
    EXPECT_EQ(outcomes[0].reply, "connection to 192.0.2.1:25 lost");
    // The relay is named, unlike the "none" of an unreachable host, because a connection had been
    // made.
    EXPECT_EQ(outcomes[0].relay, "there.example[192.0.2.1]:25");
    EXPECT_FALSE(conversation.IsOpen());
}

}  // namespace
