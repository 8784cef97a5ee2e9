#include "platform/device_root.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "fixtures/temp_device_root.h"

namespace {

class DeviceRootTest : public TempDeviceRoot {};

TEST_F(DeviceRootTest, ResolvesEachComponentIgnoringCase) {
    WriteHost("Tolvane/Local/Bob/Mail.TXT", "x");
    MakeFolder("Exact");
    MakeFolder("EXACT");

    struct Case {
        const char* systemPath;
        const char* want;  // below the root; "" is the root itself
    } cases[] = {
        {"\\tolvane\\local\\bob\\mail.txt", "/Tolvane/Local/Bob/Mail.TXT"},
        {"/TOLVANE/LOCAL/BOB/", "/Tolvane/Local/Bob/"},  // trailing separator kept
        {"tolvane/Local\\BOB\\Mail.txt",
         "/Tolvane/Local/Bob/Mail.TXT"},  // mixed separators, no leading one
        {"\\tolvane\\local\\New.Txt", "/Tolvane/Local/New.Txt"},  // a new name keeps its letters
        {"\\TOLVANE\\nothere\\Deeper\\x", "/Tolvane/nothere/Deeper/x"},
        {"\\Exact", "/Exact"},  // an exact match wins over a folded one
        {"\\EXACT", "/EXACT"},
        {"\\exact", "/EXACT"},  // several folded matches: the smallest in byte order
        {"\\", "/"},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string got;
        ASSERT_TRUE(platform::HostPath(c.systemPath, got)) << c.systemPath;
        EXPECT_EQ(got, root_ + c.want) << c.systemPath;
    }
}

// A name the server makes itself is taken as given: only its folders are searched.
TEST_F(DeviceRootTest, NewNamesResolveTheirFoldersOnly) {
    WriteHost("Tolvane/Local/Bob/MAIL.TXT", "x");
    struct Case {
        const char* systemPath;
        const char* want;
    } cases[] = {
        {"\\tolvane\\local\\bob\\mail.txt", "/Tolvane/Local/Bob/mail.txt"},
        {"\\tolvane\\local\\bob\\Mail.txt", "/Tolvane/Local/Bob/MAIL.TXT"},  // capitals: searched
        {"\\tolvane\\nothere\\new.txt", "/Tolvane/nothere/new.txt"},
    };
    for (const Case& c : cases) {
        std::string got;
        ASSERT_TRUE(platform::HostPathForNewName(c.systemPath, got)) << c.systemPath;
        EXPECT_EQ(got, root_ + c.want) << c.systemPath;
    }
    std::string got;
    EXPECT_FALSE(platform::HostPathForNewName("\\tolvane\\..\\x", got));
}

// A name found in no spelling is remembered for its folder, but only until the folder changes.
TEST_F(DeviceRootTest, AMissingNameIsFoundOnceTheFolderGetsIt) {
    MakeFolder("Conf");
    sleep(2);  // a folder changed within the last second is never remembered
    std::string got;
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(platform::HostPath("\\conf\\BadMail.txt", got));
        EXPECT_EQ(got, root_ + "/Conf/BadMail.txt");
    }
    WriteHost("Conf/badmail.TXT", "x");
    ASSERT_TRUE(platform::HostPath("\\conf\\BadMail.txt", got));
    EXPECT_EQ(got, root_ + "/Conf/badmail.TXT");
}

TEST_F(DeviceRootTest, RefusesPathsThatLeaveTheRootOrAreMalformed) {
    const std::string longest = "\\" + std::string(258, 'a');
    std::string got;
    EXPECT_TRUE(platform::HostPath(longest.c_str(), got));
    EXPECT_EQ(got, root_ + "/" + std::string(258, 'a'));

    struct Case {
        std::string systemPath;
        int wantErrno;
    } cases[] = {
        {"\\tolvane\\..\\..\\etc\\passwd", EINVAL},
        {"..", EINVAL},
        {"\\tolvane\\.\\x", EINVAL},
        {"/tolvane/..", EINVAL},
        {"\\tolvane\\\\local", EINVAL},  // empty component
        {"\\\\server", EINVAL},
        {longest + "a", ENAMETOOLONG},
    };
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_FALSE(platform::HostPath(c.systemPath.c_str(), got)) << c.systemPath;
        EXPECT_EQ(errno, c.wantErrno) << c.systemPath;
    }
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
