// Which addresses are this server's users, and where their homes lie.
#include "server/accounts/home_path.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "accounts/accounts_fixture.h"
#include "fixtures/changed_setting.h"

namespace {

using HomePathTest = AccountsTest;  // ME example.org, HOMEDIR \tolvane\local\ .

TEST_F(HomePathTest, ClassifiesAddresses) {
    const std::string local64(64, 'l');
    const std::string local65(65, 'l');
    struct Case {
        const char* name;
        std::string address;
        int want;
        std::string wantPath;  // when want is 1
    };
    const Case cases[] = {
        {"bare user name", "bob", 1, "\\tolvane\\local\\bob"},
        {"own domain in other case", "bob@EXAMPLE.Org", 1, "\\tolvane\\local\\bob"},
        {"local part keeps its letters", "Bob@example.org", 1, "\\tolvane\\local\\Bob"},
        {"other domain", "bob@example.net", 0, ""},
        {"domain ending in ours", "bob@notexample.org", 0, ""},
        {"empty domain counts as another", "bob@", 0, ""},
        {"last @ splits", "a@b@example.org", 1, "\\tolvane\\local\\a@b"},
        {"64-character local part", local64 + "@example.org", 1, "\\tolvane\\local\\" + local64},
        {"empty local part", "@example.org", -1, ""},
        {"empty address", "", -1, ""},
        {"65-character local part", local65 + "@example.org", -1, ""},
        {"65 characters, other domain", local65 + "@example.net", -1, ""},
        {"backslash", "a\\b@example.org", -1, ""},
        {"slash", "a/b", -1, ""},
        {"dot", ".", -1, ""},
        {"dot dot", "..@example.org", -1, ""},
        {"dot dot, other domain", "..@example.net", -1, ""},
        {"three dots name a folder", "...", 1, "\\tolvane\\local\\..."},
    };
    for (const Case& c : cases) {
        char path[kHomePathSize];
        std::memset(path, 'X', sizeof path);
        EXPECT_EQ(GetHomePath(c.address.c_str(), path), c.want) << c.name;
        EXPECT_EQ(GetHomePath(c.address.c_str(), nullptr), c.want) << c.name << " without buffer";
        if (c.want == 1) {
            EXPECT_EQ(std::string(path), c.wantPath) << c.name;
            for (size_t i = c.wantPath.size(); i < 260; ++i)
                ASSERT_EQ(path[i], '\0') << c.name << " at " << i;
            EXPECT_EQ(path[260], 'X') << c.name;  // 260 bytes written, no more
        }
    }
    EXPECT_EQ(GetHomePath(nullptr, nullptr), -3);
}

TEST_F(HomePathTest, SettingsThatAreMissingOrLong) {
    EXPECT_EQ(GetHomePathIn(nullptr, "\\h\\", "bob", nullptr), -3);
    EXPECT_EQ(GetHomePathIn("example.org", nullptr, "bob", nullptr), -3);
    EXPECT_EQ(GetHomePathIn("", "\\h\\", "bob", nullptr), -3);
    EXPECT_EQ(GetHomePathIn("example.org", "", "bob", nullptr), -3);

    // An address over 64 characters is local when its local part is short.
    const std::string longDomain = std::string(80, 'd') + ".org";
    EXPECT_EQ(GetHomePathIn(longDomain.c_str(), "\\h\\", ("bob@" + longDomain).c_str(), nullptr),
              1);

    // HOMEDIR gives at most 195 characters, so a path stays within 259.
    const std::string homeDir = "\\" + std::string(250, 'h') + "\\";
    const std::string local64(64, 'l');
    char path[kHomePathSize];
    ASSERT_EQ(GetHomePathIn("example.org", homeDir.c_str(), local64.c_str(), path), 1);
    EXPECT_EQ(std::string(path), homeDir.substr(0, 195) + local64);

    ASSERT_TRUE(SetSetting("ME", ""));
    EXPECT_EQ(GetHomePath("bob", nullptr), -3);
}

}  // namespace
