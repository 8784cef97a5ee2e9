// The bounce as a delivery status notification: the Status taken from a failure's reason,
// and the report's fields per recipient. That mail readers parse it is shown by the
// integration tests (Python's email package reads a stored bounce).
#include "rundle/bounce_letter.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// A code is taken from the reason only if it has the d.d.d form and its class equals the reply's
// first digit: "550 5.1.1 ..." gives 5.1.1, while 4.1.1 after 550 and the malformed 5.1.1x both
// fall back to 5.0.0. Reasons that no SMTP host gave are told by their wording: a missing host or
// domain gives 5.4.4. Expiry gives 4.4.7 even when the last reply quoted in it holds a code of its
// own, here 4.2.1.
TEST(BounceLetter, StatusFromTheReason) {
    const struct {
        const char* reason;
        const char* want;
    } cases[] = {
        {"550 5.1.1 no such user (in reply to RCPT TO)", "5.1.1"},
        {"554 5.7.1 refused", "5.7.1"},
        {"550-5.2.2 mailbox full 550 5.2.2 try later", "5.2.2"},  // a reply of two lines
        {"550 no such user", "5.0.0"},
        {"550 4.1.1 class does not match the reply", "5.0.0"},
        {"552 5.3.4", "5.3.4"},
        {"550 5.1.1x", "5.0.0"},
        {"host or domain name not found", "5.4.4"},
        {"address without a domain", "5.4.4"},
        {"not delivered within 172800 seconds", "4.4.7"},
        {"not delivered within 60 seconds; last reply: 451 4.2.1 busy (in reply to RCPT TO)",
         "4.4.7"},
    };
    for (const auto& c : cases) EXPECT_EQ(DeliveryStatusCode(c.reason), c.want) << c.reason;
}

TEST(BounceLetter, ReportNamesEachRecipientWithItsHostAndDiagnostic) {
    BounceFacts facts;
    facts.me = "local.test";
    facts.sender = "alice@local.test";
    facts.date = "Tue, 15 Dec 2026 10:00:00 +0000";
    facts.arrival = "Tue, 15 Dec 2026 09:00:00 +0000";
    // The MIME boundary is built from the part of this id before the "@", so the expected text
    // below repeats 20261215100000.00ff in the opening and the closing boundary.
    facts.messageId = "<20261215100000.00ff@local.test>";
    RecipientOutcome refused;
    refused.address = "bob@remote.test";
    refused.reply = "550 5.1.1 no such user (in reply to RCPT TO)";
    // Remote-MTA keeps just the host name of the relay, without the address in brackets and the
    // port.
    refused.relay = "mx.remote.test[192.0.2.1]:25";
    RecipientOutcome expired;
    expired.address = "carol@far.test";
    // The expiry text decides the Status, but Diagnostic-Code quotes just what follows "last
    // reply: ". No relay is set, so this recipient gets no Remote-MTA field.
    expired.reply = "not delivered within 60 seconds; last reply: 451 4.2.1 busy";
    RecipientOutcome nowhere;
    nowhere.address = "dan@nowhere.test";
    // No host ever replied here, so the diagnostic must not carry the type smtp.
    nowhere.reply = "host or domain name not found";
    facts.failed = {refused, expired, nowhere};
    facts.originalHeader = "Subject: hello\r\nFrom: alice@local.test\r\n";
    const std::string letter = ComposeBounce(facts);

    // Each string is looked for on its own, so the order of the strings is not checked; lines
    // joined within one string must follow each other directly in the letter.
    for (const char* field :
         {"Message-ID: <20261215100000.00ff@local.test>\r\n", "Auto-Submitted: auto-generated\r\n",
          "Content-Type: multipart/report; report-type=delivery-status;\r\n"
          "\tboundary=\"=_rundle_20261215100000.00ff\"\r\n",
          // The explanation in words comes first, as it always read.
          "Your message could not be delivered to the following recipients:\r\n\r\n"
          "<bob@remote.test>\r\n    550 5.1.1 no such user (in reply to RCPT TO)\r\n",
          "Reporting-MTA: dns; local.test\r\nArrival-Date: Tue, 15 Dec 2026 09:00:00 +0000\r\n",
          "Final-Recipient: rfc822; bob@remote.test\r\nAction: failed\r\nStatus: 5.1.1\r\n"
          "Remote-MTA: dns; mx.remote.test\r\n"
          "Diagnostic-Code: smtp; 550 5.1.1 no such user\r\n",
          "Final-Recipient: rfc822; carol@far.test\r\nAction: failed\r\nStatus: 4.4.7\r\n"
          "Diagnostic-Code: smtp; 451 4.2.1 busy\r\n",
          "Final-Recipient: rfc822; dan@nowhere.test\r\nAction: failed\r\nStatus: 5.4.4\r\n"
          "Diagnostic-Code: X-Brevlin; host or domain name not found\r\n",
          "Content-Type: text/rfc822-headers\r\n",
          "\r\nSubject: hello\r\nFrom: "
          "alice@local.test\r\n\r\n--=_rundle_20261215100000.00ff--\r\n"}) {
        EXPECT_NE(letter.find(field), std::string::npos) << field << "\n" << letter;
    }
    // Only the recipient a host refused names a remote host.
    const size_t first = letter.find("Remote-MTA:");
    // Searching from one past the first hit finds a second field if there is one.
    EXPECT_EQ(letter.find("Remote-MTA:", first + 1), std::string::npos);
}

TEST(BounceLetter, MessageIdsAreOfThisHostAndDiffer) {
    const std::string a = NewBounceMessageId("local.test");
    const std::string b = NewBounceMessageId("local.test");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.front(), '<');
    // "@local.test>" is 12 characters long, so this compares the whole host part with its closing
    // bracket.
    EXPECT_EQ(a.substr(a.size() - 12), "@local.test>");
}

}  // namespace
