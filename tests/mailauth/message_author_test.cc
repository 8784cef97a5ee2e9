// The author of a message as DMARC takes it: every From domain a lenient client would show,
// and the faults that make a From unfit to judge. Each header is one a client displays with
// the author bank.test (or no author at all); the reader must name bank.test or a fault.
#include "server/mailauth/message_author.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Domains = std::vector<std::string>;

TEST(MessageAuthor, ReadsFromAsAClientShowsIt) {
    const AuthorFault none = AuthorFault::None, malformed = AuthorFault::MalformedHeader,
                      unreadable = AuthorFault::Unreadable;
    struct Case {
        std::string header;
        Domains domains;
        AuthorFault fault;
    } cases[] = {
        // Clean forms.
        {"From: ceo@bank.test", {"bank.test"}, none},
        {"from : CEO <ceo@Bank.Test.>", {"bank.test"}, none},
        {"From: \"Boss, Big <x@good.test>\" (ceo@good.test) <ceo@bank.test>", {"bank.test"}, none},
        {"From: =?utf-8?q?B=C3=B6ss?= <ceo@bank.test>", {"bank.test"}, none},
        {"From: =?utf-8?q?x=40good.test?= <ceo@bank.test>", {"bank.test"}, none},
        {"From: a@good.test,\r\n ceo@bank.test", {"good.test", "bank.test"}, none},
        {"From: Joe <joe@Football.Example.COM>", {"football.example.com"}, none},
        {"From: a@one.test, \"Doe, John\" <b@two.test>", {"one.test", "two.test"}, none},
        {"From: \"ceo@good.test\"@bank.test", {"bank.test"}, none},
        // The author hidden from a strict reader but shown by a client.
        {"From: Staff: ceo@bank.test;", {"bank.test"}, AuthorFault::Group},
        {"From: =?utf-8?q?ceo=40bank.test?=", {"bank.test"}, AuthorFault::EncodedWord},
        {"From: =?utf-8?b?Y2VvQGJhbmsudGVzdA==?=", {"bank.test"}, AuthorFault::EncodedWord},
        {"From: <=?utf-8?q?ceo=40bank.test?=>", {"bank.test"}, AuthorFault::EncodedWord},
        {"From: Boss <=?utf-8?q?ceo=40bank.test?=@good.test>",
         {"bank.test", "good.test"},
         AuthorFault::EncodedWord},
        {"From: =?utf-8?q?ceo=40bank.test?=@good.test",
         {"good.test", "bank.test"},
         AuthorFault::EncodedWord},
        {"From: <ceo@bank.test> <a@good.test>", {"bank.test", "good.test"}, unreadable},
        {"From: ceo@bank.test\xc2\xa0", {"bank.test"}, none},
        {"From: ceo@bank.test\xe2\x80\x8b", {"bank.test"}, none},
        {"From: ceo@bank.test\xc2\xa0x", {"bank.test"}, unreadable},
        {"From: \"Boss <ceo@bank.test>", {"bank.test"}, unreadable},
        {"From: \"Boss\" <ceo@bank.test", {"bank.test"}, unreadable},
        {"From: (Boss <ceo@bank.test>", {"bank.test"}, unreadable},
        {"From: Boss <ceo@bank.test>>", {"bank.test"}, unreadable},
        {"From: ceo", {}, unreadable},
        {"From:", {}, unreadable},
        {"From: ceo@", {}, unreadable},
        // Header sections that are not what RFC 5322 allows.
        {"Subject: x\r\nNoColonHere\r\nFrom: ceo@bank.test", {"bank.test"}, malformed},
        {"From: ceo@bank.test\r\nNoColonHere", {"bank.test"}, malformed},
        {" folded\r\nFrom: ceo@bank.test", {"bank.test"}, malformed},
        {"Subject: x\nFrom: ceo@bank.test", {"bank.test"}, malformed},
        {"Subject: x\rFrom: ceo@bank.test", {"bank.test"}, malformed},
        {"From: a@good.test\r\nFrom: ceo@bank.test",
         {"good.test", "bank.test"},
         AuthorFault::SeveralFrom},
        {"Subject: x\nFrom: ceo@bank.test\r\nFrom: a@good.test",
         {"bank.test", "good.test"},
         malformed},  // the malformed header outranks the second From
        {"Subject: x", {}, AuthorFault::NoFrom},
        {"", {}, AuthorFault::NoFrom},
    };
    for (const Case& c : cases) {
        const MessageAuthor author = ReadMessageAuthor(c.header);
        EXPECT_EQ(author.domains, c.domains) << c.header;
        EXPECT_EQ(author.fault, c.fault) << c.header << ": " << author.reason;
        EXPECT_EQ(author.reason.empty(), c.fault == none) << c.header;
    }
}

TEST(MessageAuthor, TooLargeHeaderIsMalformed) {
    const MessageAuthor author = HeaderTooLargeAuthor(1 << 20);
    EXPECT_EQ(author.fault, AuthorFault::MalformedHeader);
    EXPECT_EQ(author.reason, "the header section is larger than 1048576 bytes");
    EXPECT_TRUE(author.domains.empty());
}

}  // namespace
