#include "platform/device_root.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/store_path.h"

#include "fixtures/temp_device_root.h"

namespace {

class DeviceRootTest : public TempDeviceRoot {};

// Paths are turned into host paths by their text alone: no folder is read, and a path that
// already lies below the root stays as it is.
TEST_F(DeviceRootTest, StorePathsAreTextOnly) {
    WriteHost("Tolvane/Local/Bob/Mail.TXT", "x");
    struct Case {
        std::string path;
        const char* want;  // below the root; "/" is the root itself
    } cases[] = {
        {"\\tolvane\\local\\bob\\mail.txt", "/tolvane/local/bob/mail.txt"},
        {"/tolvane/local/", "/tolvane/local/"},                  // trailing separator kept
        {"tolvane/Local\\BOB", "/tolvane/Local/BOB"},            // mixed separators, no leading one
        {root_ + "/Tolvane/Local/Bob/", "/Tolvane/Local/Bob/"},  // a host path below the root
        {"\\", "/"},
        {"", "/"},
    };
    for (const Case& c : cases) {
        std::string got;
        ASSERT_TRUE(platform::StorePath(c.path.c_str(), got)) << c.path;
        EXPECT_EQ(got, root_ + c.want) << c.path;
    }
}

TEST_F(DeviceRootTest, StorePathsNeverLeaveTheRoot) {
    const std::string cases[] = {
        "\\tolvane\\..\\..\\etc\\passwd",
        "..",
        "\\tolvane\\.\\x",
        "/tolvane/..",
        "\\tolvane\\\\local",  // empty component
        "\\\\server",
        root_ + "/../x",
    };
    for (const std::string& path : cases) {
        std::string got;
        errno = 0;
        EXPECT_FALSE(platform::StorePath(path.c_str(), got)) << path;
        EXPECT_EQ(errno, EINVAL) << path;
        EXPECT_EQ(platform::ConfiguredPath(path.c_str()), "") << path;
    }
    std::string got;
    EXPECT_FALSE(platform::StorePath(nullptr, got));
}

// A place named in a config file finds the folders that exist in another letter case, as
// the settings were first written for a file system that ignores it; the rest keeps its letters.
TEST_F(DeviceRootTest, ConfiguredPathsFindExistingFoldersInAnyCase) {
    WriteHost("Tolvane/Local/Bob/Mail.TXT", "x");
    MakeFolder("Exact");
    MakeFolder("EXACT");
    struct Case {
        const char* value;
        const char* want;
    } cases[] = {
        {"\\tolvane\\local\\", "/Tolvane/Local/"},
        {"/TOLVANE/LOCAL/BOB/mail.txt", "/Tolvane/Local/Bob/Mail.TXT"},
        {"\\tolvane\\nothere\\Deeper\\", "/Tolvane/nothere/Deeper/"},
        {"\\Exact", "/Exact"},  // an exact match wins over a folded one
        {"\\exact", "/EXACT"},  // several folded matches: the smallest in byte order
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::ConfiguredPath(c.value), root_ + c.want) << c.value;
    }
}

// A mailbox folder an administrator made in capitals serves its user in any case; a name
// found in no spelling is remembered for its folder only until the folder changes.
TEST_F(DeviceRootTest, EntriesAreFoundIgnoringCaseUntilTheFolderChanges) {
    MakeFolder("local/Alice");
    const std::string folder = Host("local");
    sleep(2);  // a folder changed within the last second is never remembered
    EXPECT_EQ(platform::FindEntryIgnoringCase(folder, "alice"), "Alice");
    EXPECT_EQ(platform::FindEntryIgnoringCase(folder, "ALICE"), "Alice");
    EXPECT_EQ(platform::FindEntryIgnoringCase(folder, "bob"), "");
    EXPECT_EQ(platform::FindEntryIgnoringCase(folder, "bob"), "");
    MakeFolder("local/BOB");
    EXPECT_EQ(platform::FindEntryIgnoringCase(folder, "bob"), "BOB");
    EXPECT_EQ(platform::FindEntryIgnoringCase(Host("missing"), "bob"), "");
}

TEST_F(DeviceRootTest, RootChoiceOptionThenEnvironmentThenCurrentFolder) {
    MakeFolder("byoption");
    MakeFolder("byenv");
    const char* saved = getenv("TOLVANE_ROOT");
    const std::string savedValue = saved ? saved : "";
    setenv("TOLVANE_ROOT", Host("byenv").c_str(), 1);

    EXPECT_EQ(platform::ChooseDeviceRoot(Host("byoption").c_str()), Host("byoption"));
    EXPECT_EQ(platform::ChooseDeviceRoot(nullptr), Host("byenv"));
    EXPECT_EQ(platform::ChooseDeviceRoot(""), Host("byenv"));
    EXPECT_EQ(platform::ChooseDeviceRoot(Host("missing").c_str()), "");
    WriteHost("plainfile", "x");
    EXPECT_EQ(platform::ChooseDeviceRoot(Host("plainfile").c_str()), "");
    EXPECT_FALSE(platform::SetDeviceRoot(Host("missing")));

    unsetenv("TOLVANE_ROOT");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(Host("byoption").c_str()), 0);
    EXPECT_EQ(platform::ChooseDeviceRoot(nullptr), Host("byoption"));
    ASSERT_EQ(chdir(cwd), 0);

    if (saved) setenv("TOLVANE_ROOT", savedValue.c_str(), 1);
}

}  // namespace
