// Which addresses are this server's users, and where their homes lie.
#include "server/accounts/home_path.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/device_root.h"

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
        std::string wantPath;  // below HOMEDIR, when want is 1
    };
    const Case cases[] = {
        {"bare user name", "bob", 1, "bob"},
        {"own domain in other case", "bob@EXAMPLE.Org", 1, "bob"},
        {"local part keeps its letters", "Bob@example.org", 1, "Bob"},
        {"other domain", "bob@example.net", 0, ""},
        {"domain ending in ours", "bob@notexample.org", 0, ""},
        {"empty domain counts as another", "bob@", 0, ""},
        {"last @ splits", "a@b@example.org", 1, "a@b"},
        {"64-character local part", local64 + "@example.org", 1, local64},
        {"empty local part", "@example.org", -1, ""},
        {"empty address", "", -1, ""},
        {"65-character local part", local65 + "@example.org", -1, ""},
        {"65 characters, other domain", local65 + "@example.net", -1, ""},
        {"backslash", "a\\b@example.org", -1, ""},
        {"slash", "a/b", -1, ""},
        {"dot", ".", -1, ""},
        {"dot dot", "..@example.org", -1, ""},
        {"dot dot, other domain", "..@example.net", -1, ""},
        {"three dots name a folder", "...", 1, "..."},
    };
    const std::string home = platform::DeviceRoot() + "/tolvane/local/";
    for (const Case& c : cases) {
        std::string path;
        EXPECT_EQ(GetHomePath(c.address.c_str(), &path), c.want) << c.name;
        EXPECT_EQ(GetHomePath(c.address.c_str(), nullptr), c.want) << c.name << " without path";
        if (c.want == 1) {
            EXPECT_EQ(path, home + c.wantPath) << c.name;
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

    // A long HOMEDIR is taken whole, never cut.
    const std::string homeDir = "\\" + std::string(250, 'h') + "\\";
    const std::string local64(64, 'l');
    std::string path;
    ASSERT_EQ(GetHomePathIn("example.org", homeDir.c_str(), local64.c_str(), &path), 1);
    EXPECT_EQ(path, platform::DeviceRoot() + "/" + std::string(250, 'h') + "/" + local64);
    // A HOMEDIR that would leave the root names no home.
    EXPECT_EQ(GetHomePathIn("example.org", "\\..\\", "bob", &path), -3);

    ASSERT_TRUE(SetSetting("ME", ""));
    EXPECT_EQ(GetHomePath("bob", nullptr), -3);
}

// A mailbox folder an administrator made by hand in other letters serves its user in
// every spelling; where there is none the address's own letters stand.
TEST_F(HomePathTest, AMailboxFolderIsFoundInAnyCase) {
    std::filesystem::create_directories(platform::DeviceRoot() + "/tolvane/local/Alice");
    const std::string home = platform::DeviceRoot() + "/tolvane/local/";
    for (const char* address : {"alice", "ALICE@example.org", "Alice"}) {
        std::string path;
        ASSERT_EQ(GetHomePath(address, &path), 1) << address;
        EXPECT_EQ(path, home + "Alice") << address;
    }
    std::string path;
    ASSERT_EQ(GetHomePath("Carol", &path), 1);
    EXPECT_EQ(path, home + "Carol");
}

}  // namespace
