#include "common/ascii_case.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Only A-Z and a-z fold; the bytes next to them in the table and 8-bit bytes stay.
TEST(AsciiCase, FoldsTheTwentySixLettersOnly) {
    const std::string mixed = std::string("@AZ[`az{\xc4\xe4", 10);
    EXPECT_EQ(LowerAscii(mixed), std::string("@az[`az{\xc4\xe4", 10));
    std::string upper = mixed;
    UpperAsciiInPlace(upper);
    EXPECT_EQ(upper, std::string("@AZ[`AZ{\xc4\xe4", 10));
    std::string lower = mixed;
    LowerAsciiInPlace(lower);
    EXPECT_EQ(lower, LowerAscii(mixed));
}

TEST(AsciiCase, EqualNoCase) {
    EXPECT_TRUE(EqualNoCase("Authentication-Results", "authentication-RESULTS"));
    EXPECT_TRUE(EqualNoCase("", ""));
    EXPECT_FALSE(EqualNoCase("from", "from "));
    EXPECT_FALSE(EqualNoCase("[", "{"));  // 32 apart, but no letters
    EXPECT_FALSE(EqualNoCase("\xc4", "\xe4"));
}

}  // namespace
