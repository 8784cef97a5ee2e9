// Address parsing of MAIL FROM:, RCPT TO: and alias lines, and the domain tests.
#include "server/support/mail_address.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Rows of text and expected result drive ParseMailAddress, which writes the bare address into the
// caller's buffer and adds the default domain where none is given. Further tests cover refused
// characters, buffer capacity and null arguments. The last one compares two domain tests on the
// same pairs, a plain suffix match and one that also respects label boundaries.
struct ParseCase {
    std::string name;
    std::string text;
    bool ok;
    std::string want;
};

TEST(ParseMailAddress, Table) {
    // With "@localhost" added this makes 260 characters, so the limit of 256 also holds for the
    // completed address and not just for the text given.
    const std::string local250(250, 'a');
    const std::string long256 = std::string(251, 'b') + "@c.de";  // 256 characters
    // The brackets count towards the limit: 254 + 2 = 256 passes, and one more character inside
    // them is refused.
    const std::string long254 = std::string(249, 'b') + "@c.de";  // 254 characters
    const ParseCase cases[] = {
        {"brackets", "<bob@example.com>", true, "bob@example.com"},
        {"blanks around", "   <bob@example.com>  ", true, "bob@example.com"},
        {"bare address", "bob@example.com", true, "bob@example.com"},
        {"null reverse-path", "<>", true, ""},
        {"no domain gets the default", "<user>", true, "user@localhost"},
        {"bare user", "postmaster", true, "postmaster@localhost"},
        {"source route dropped", "<@a.org,@b.org:u@c.org>", true, "u@c.org"},
        {"colon without brackets", "x:u@c.org", true, "u@c.org"},
        {"ESMTP parameter after brackets", "<bob@example.com> SIZE=1000", true, "bob@example.com"},
        {"256 characters bare", long256, true, long256},
        {"257 characters bare", long256 + "x", false, ""},
        {"256 characters with the brackets", "<" + long254 + ">", true, long254},
        {"257 characters with the brackets", "<" + long254 + "x>", false, ""},
        {"default domain pushes past 256", local250, false, ""},
        {"space inside brackets", "<bob smith@example.com>", false, ""},
        {"space without brackets", "bob@example.com x", false, ""},
        {"double quote", "<\"bob\"@example.com>", false, ""},
        {"open bracket alone", "<bob@example.com", false, ""},
        {"close bracket alone", "bob@example.com>", false, ""},
        {"reversed brackets", ">bob@example.com<", false, ""},
        {"empty text", "", false, ""},
        {"only spaces", "    ", false, ""},
        {"control byte", "<bob\x01@example.com>", false, ""},
        {"DEL", "<bob\x7f@example.com>", false, ""},
        {"high byte", "<b\xe9@example.com>", false, ""},
    };
    for (const ParseCase& c : cases) {
        // Starts as "junk" so that a refused row, which expects "", shows that the parser empties
        // the buffer on failure.
        char out[kMailAddressMax + 1] = "junk";
        // The return value alone tells the null reverse-path "<>" from a refusal, as both leave an
        // empty string.
        EXPECT_EQ(ParseMailAddress(out, sizeof out, c.text.c_str(), "localhost"), c.ok) << c.name;
        EXPECT_EQ(std::string(out), c.want) << c.name;
    }
}

TEST(ParseMailAddress, EveryRefusedSpecialCharacter) {
    // ">" and ":" are left out: inside brackets they end the address or start a route.
    for (char special : std::string("<()[];,\"\\")) {
        std::string text = std::string("<a") + special + "b@example.com>";
        char out[kMailAddressMax + 1];
        EXPECT_FALSE(ParseMailAddress(out, sizeof out, text.c_str(), "localhost")) << text;
    }
}

TEST(ParseMailAddress, CapacityAndMissingArguments) {
    char small[6];
    EXPECT_FALSE(ParseMailAddress(small, 5, "<a@b.c>", "x"));  // needs 6 bytes
    EXPECT_TRUE(ParseMailAddress(small, 6, "<a@b.c>", "x"));
    EXPECT_STREQ(small, "a@b.c");
    EXPECT_FALSE(ParseMailAddress(small, 6, nullptr, "x"));
    EXPECT_STREQ(small, "");
    EXPECT_FALSE(ParseMailAddress(nullptr, 6, "a@b", "x"));
    // A null default domain counts as an empty one: the "@" is still added, and the call succeeds.
    EXPECT_TRUE(ParseMailAddress(small, 6, "bob", nullptr));
    EXPECT_STREQ(small, "bob@");
}

// Both ignore case, but being in the domain also needs a boundary: an "@" or "." just before the
// suffix, or as its first character. So "badexample.com" ends with "example.com" without being in
// it, and a bare "example.com" with nothing before it is not in it either. An empty domain ends
// every address here but contains none.
TEST(AddressDomains, EndsWithAndInDomain) {
    struct Case {
        const char* address;
        const char* domain;
        bool endsWith;
        bool inDomain;
    } cases[] = {
        {"bob@example.com", "example.com", true, true},
        {"bob@Mail.EXAMPLE.com", "example.COM", true, true},
        {"bob@badexample.com", "example.com", true, false},
        {"bob@xlocalhost", "localhost", true, false},
        {"bob@localhost", "localhost", true, true},
        {"example.com", "example.com", true, false},
        {"bob@example.com", ".com", true, true},
        {"bob@example.com", "@example.com", true, true},
        {"com", "example.com", false, false},
        {"bob@example.org", "example.com", false, false},
        {"bob@example.com", "", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AddressEndsWith(c.address, c.domain), c.endsWith) << c.address << " " << c.domain;
        EXPECT_EQ(AddressInDomain(c.address, c.domain), c.inDomain) << c.address << " " << c.domain;
    }
    EXPECT_FALSE(AddressEndsWith(nullptr, "x"));
    EXPECT_FALSE(AddressInDomain("a@b", nullptr));
}

}  // namespace
