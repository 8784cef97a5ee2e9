// The fields sendmail puts above a message: what the Received field records, and the form
// of Date and Message-ID.
#include "sendmail/trace_fields.h"

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace {

class TraceFields : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC-1", 1);  // one hour east of UTC, written +0100
        tzset();
    }
    void TearDown() override {
        unsetenv("TZ");
        tzset();
    }
    // 2026-12-18 03:04:05 UTC.
    const std::time_t now_ = 1797562800 + 4 * 60 + 5;
};

TEST_F(TraceFields, ReceivedNamesTheCallingUser) {
    EXPECT_EQ(ReceivedField("alice", 1000, "mail.example.org", now_),
              "Received: (from alice uid 1000)\r\n\tby mail.example.org (Brevlin sendmail);\r\n"
              "\tFri, 18 Dec 2026 04:04:05 +0100");
    // A name cannot close the comment or add a line.
    const std::string hostile = ReceivedField("a) by x\r\n", 7, "h", now_);
    EXPECT_EQ(hostile.substr(0, hostile.find('\r')), "Received: (from a??by?x?? uid 7)");
}

TEST_F(TraceFields, DateAndMessageId) {
    EXPECT_EQ(DateField(now_), "Date: Fri, 18 Dec 2026 04:04:05 +0100");
    const std::string first = MessageIdField("mail.example.org", now_);
    EXPECT_TRUE(std::regex_match(
        first,
        std::regex(R"(Message-ID: <20261218040405\.[0-9]+\.[0-9a-f]{16}@mail\.example\.org>)")))
        << first;
    EXPECT_NE(first, MessageIdField("mail.example.org", now_));
}

}  // namespace
