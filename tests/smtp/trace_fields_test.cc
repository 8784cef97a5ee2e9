// The trace lines' text, and which names and ids are let into them.
#include "server/smtp/trace_fields.h"

#include <string>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/grow_buffer.h"

namespace {

// Tables of inputs pin down the exact bytes FormatTraceFields puts into a GrowBuffer from a filled
// TraceInfo, CR LF and folding blanks included. The later tests take the helpers one by one: the
// protocol keyword, the HELO check, the id cut from a message path, the host name check and the
// peer's name. The two parts meet at the HELO, where a text unfit for the field gives way to the
// peer's address literal. The tests share no state, so a failing row points at one function.
TEST(TraceFields, ThreeLinesNamingHelloPeerProtocolIdAndRecipient) {
    constexpr char kDate[] = "Sun, 06 Nov 1994 08:49:37 +0900";
    struct Case {
        const char* name;
        const char* sender;
        const char* helo;
        const char* address;
        const char* with;
        const char* id;
        const char* recipient;
        const char* want;
    } cases[] = {
        {"one recipient", "a@example.org", "mx.example.org", "192.0.2.7", "ESMTP", "m1",
         "bob@localhost",
         "Return-Path: <a@example.org>\r\n"
         "Received: from mx.example.org (peer.example.net [192.0.2.7])\r\n"
         "    by localhost with ESMTP id m1 for <bob@localhost>; Sun, 06 Nov 1994 08:49:37 "
         "+0900\r\n"},
        {"several recipients, null sender", "<>", "mx.example.org", "192.0.2.7", "SMTP", "m2",
         nullptr,
         "Return-Path: <>\r\nReceived: from mx.example.org (peer.example.net [192.0.2.7])\r\n"
         "    by localhost with SMTP id m2; Sun, 06 Nov 1994 08:49:37 +0900\r\n"},
        {"no HELO: the address literal", "a@example.org", "", "192.0.2.7", "ESMTPSA", "m3", nullptr,
         "Return-Path: <a@example.org>\r\n"
         "Received: from [192.0.2.7] (peer.example.net [192.0.2.7])\r\n"
         "    by localhost with ESMTPSA id m3; Sun, 06 Nov 1994 08:49:37 +0900\r\n"},
        {"IPv6 peer, HELO unfit for the field", "a@example.org", "x);for<evil@example.org>",
         "2001:db8::1", "ESMTPS", nullptr, "",
         "Return-Path: <a@example.org>\r\n"
         "Received: from [IPv6:2001:db8::1] (peer.example.net [IPv6:2001:db8::1])\r\n"
         "    by localhost with ESMTPS; Sun, 06 Nov 1994 08:49:37 +0900\r\n"},
        {"address literal as HELO", "a@example.org", "[192.0.2.7]", "192.0.2.7", "ESMTPA", "",
         "far@example.net",
         "Return-Path: <a@example.org>\r\n"
         "Received: from [192.0.2.7] (peer.example.net [192.0.2.7])\r\n"
         "    by localhost with ESMTPA for <far@example.net>; Sun, 06 Nov 1994 08:49:37 "
         "+0900\r\n"},
    };
    for (const Case& c : cases) {
        // A fresh TraceInfo and, below, a fresh buffer for each row, so a field or byte of the row
        // before cannot leak into this one.
        TraceInfo info;
        // A plain address gets its angle brackets from the formatter, while "<>" must come out as
        // it is and not as "<<>>".
        info.sender = c.sender;
        info.helo = c.helo;
        info.peerName = "peer.example.net";
        info.peerAddress = c.address;
        info.me = "localhost";
        info.with = c.with;
        // Null and "" both mean no id, and the word "id" goes with it. The recipient below follows
        // the same rule for its "for" clause.
        info.id = c.id;
        info.recipient = c.recipient;
        info.date = kDate;
        GrowBuffer out;
        ASSERT_TRUE(FormatTraceFields(out, info)) << c.name;
        EXPECT_EQ(std::string(out.Data(), out.Length()), c.want) << c.name;
    }
    // A required text missing: nothing is formed.
    TraceInfo missing;
    // Sender, HELO, id and recipient stay at their defaults. The table shows that id and recipient
    // may be absent, so the refusal does not come from those two.
    missing.peerName = "h";
    missing.peerAddress = "192.0.2.7";
    missing.me = "me";
    missing.with = "SMTP";
    missing.date = kDate;
    GrowBuffer out;
    EXPECT_FALSE(FormatTraceFields(out, missing));
    EXPECT_EQ(out.Length(), 0u);
}

// TLS adds an S and authentication an A, in that order. Either row with TLS but no EHLO still gets
// the ESMTP form, since the keywords with suffixes exist only for it.
TEST(TraceFields, ProtocolNamesOfRfc3848) {
    struct Case {
        bool ehlo, tls, auth;
        const char* want;
    } cases[] = {
        {false, false, false, "SMTP"},  {true, false, false, "ESMTP"},
        {true, true, false, "ESMTPS"},  {true, false, true, "ESMTPA"},
        {true, true, true, "ESMTPSA"},  {false, true, true, "ESMTPSA"},
        {false, true, false, "ESMTPS"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(TraceProtocol(c.ehlo, c.tls, c.auth), c.want) << c.ehlo << c.tls << c.auth;
    }
}

// Brackets and colons must pass because address literals need them. Parentheses, semicolons and
// angle brackets are refused, as they delimit comments, the date and addresses in a Received line.
TEST(TraceFields, HeloNamesAndMessageIds) {
    struct Name {
        const char* helo;
        bool fit;
    } names[] = {
        {"mx.example.org", true}, {"[192.0.2.7]", true}, {"[IPv6:2001:db8::1]", true},
        {"host_1-a", true},       {"", false},           {"a(b)", false},
        {"a;b", false},           {"\"quoted\"", false}, {"caf\xe9", false},
        {"a<b>", false},
    };
    for (const Name& n : names) EXPECT_EQ(IsHeloName(n.helo), n.fit) << n.helo;
    // The two lengths straddle the limit: 255 characters still pass, 256 do not.
    EXPECT_FALSE(IsHeloName(std::string(256, 'a').c_str()));
    EXPECT_TRUE(IsHeloName(std::string(255, 'a').c_str()));

    // The id is what follows the last separator, backslash or slash, less a .txt ending in either
    // case. A null path gives "", which the formatter treats as no id.
    struct Id {
        const char* path;
        const char* want;
    } ids[] = {
        {"\\tolvane\\tmp\\00001a2b-20240303-140509-007.txt", "00001a2b-20240303-140509-007"},
        {"/srv/tolvane/tmp/m.TXT", "m"},
        {"plain", "plain"},
        {nullptr, ""},
    };
    for (const Id& i : ids) {
        EXPECT_EQ(TraceMessageId(i.path), i.want) << (i.path ? i.path : "null");
    }
}

// Stricter than the HELO check: square brackets are refused too, so a name cannot carry an address
// literal of its own beside the real one. A CR LF let through would start a new header line, here
// a Bcc.
TEST(TraceFields, OnlyPlainHostNamesStandInTheReceivedLine) {
    struct Case {
        const char* name;
        bool plain;
    } cases[] = {
        {"mail.example.org", true},
        {"host_1-a.example", true},
        {"", false},
        {"two words", false},
        {"evil\r\nBcc: x@example.org", false},
        {"tab\there", false},
        {"caf\xe9.example", false},
        {"del\x7f", false},
        {"evil.example[192.0.2.1]", false},
        {"a.example=b", false},
        {"<a.example>", false},
        {"a.example\"", false},
        {"a\\b.example", false},
        {"a(b).example", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsPlainHostName(c.name), c.plain) << c.name;
    }
}

TEST(TraceFields, PeerWithoutIpv4AddressIsUnknown) {
    sockaddr_storage peer{};
    peer.ss_family = AF_UNIX;
    // Filled beforehand, so the comparison below proves that the call overwrote the buffer even
    // though it returned false.
    char name[64] = "left over";
    EXPECT_FALSE(PeerHostName(peer, name, sizeof name));
    EXPECT_STREQ(name, "unknown");
}

}  // namespace
