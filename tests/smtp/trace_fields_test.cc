// The trace lines' text and the reverse name's admission into them.
#include "server/smtp/trace_fields.h"

#include <string>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/grow_buffer.h"

namespace {

TEST(TraceFields, ThreeLinesWithTheNullSenderShownEmpty) {
    struct Case {
        const char* sender;
        const char* want;
    } cases[] = {
        {"a@example.org",
         "Return-Path: <a@example.org>\r\nReceived: from mx.example.org(192.0.2.7)\r\n"
         "    by localhost; Sun, 06 Nov 1994 08:49:37 +0900\r\n"},
        {"<>",
         "Return-Path: <>\r\nReceived: from mx.example.org(192.0.2.7)\r\n"
         "    by localhost; Sun, 06 Nov 1994 08:49:37 +0900\r\n"},
    };
    for (const Case& c : cases) {
        GrowBuffer out;
        ASSERT_TRUE(FormatTraceFields(out, c.sender, "mx.example.org", "192.0.2.7", "localhost",
                                      "Sun, 06 Nov 1994 08:49:37 +0900"));
        EXPECT_EQ(std::string(out.Data(), out.Length()), c.want) << c.sender;
    }
    GrowBuffer out;
    EXPECT_FALSE(FormatTraceFields(out, nullptr, "h", "1.2.3.4", "me", "d"));
    EXPECT_EQ(out.Length(), 0u);
}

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
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsPlainHostName(c.name), c.plain) << c.name;
    }
}

TEST(TraceFields, PeerWithoutIpv4AddressIsUnknown) {
    sockaddr_storage peer{};
    peer.ss_family = AF_UNIX;
    char name[64] = "left over";
    EXPECT_FALSE(PeerHostName(peer, name, sizeof name));
    EXPECT_STREQ(name, "unknown");
}

}  // namespace
