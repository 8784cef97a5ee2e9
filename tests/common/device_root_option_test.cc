/*
 * Checks how a program finds its device root: TakeRootOption reads the folder from the command
 * line, InstallDeviceRoot makes an existing folder the root, and DefaultDeviceRoot chooses one
 * from the program's own folder. The first and last are plain table tests; the middle one runs on
 * a temporary root because it changes state shared by the whole process.
 */
#include "common/device_root_option.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/device_root.h"

#include "common/key_value_file.h"

#include "fixtures/temp_device_root.h"

namespace {

TEST(DeviceRootOptionTest, TakesBothFormsAndNothingElse) {
    struct Case {
        const char* name;
        std::vector<std::string> args;  // after the program name; the option is the first
        bool taken;
        const char* folder;  // when taken
        int next;            // index of the last argument the option used
    } cases[] = {
        {"separate value", {"--root", "/srv/dev", "more"}, true, "/srv/dev", 2},
        {"joined value", {"--root=/srv/dev", "more"}, true, "/srv/dev", 1},
        {"joined, empty", {"--root="}, true, "", 1},
        {"no value left", {"--root"}, false, nullptr, 1},
        {"longer word", {"--rooted", "x"}, false, nullptr, 1},
        {"single dash", {"-root", "x"}, false, nullptr, 1},
        {"plain argument", {"\\tolvane\\tmp\\m.txt"}, false, nullptr, 1},
    };
    for (const Case& c : cases) {
        // argv gets no closing null pointer, so "--root" without a value must be recognised by the
        // count alone. The pointers borrow from c.args, which outlives the call.
        std::vector<char*> argv{const_cast<char*>("prog")};
        for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
        // i is both input and output: "--root /srv/dev" moves it from 1 to 2, onto the value,
        // while the joined form and a refusal leave it at 1.
        int i = 1;
        const char* folder = nullptr;
        EXPECT_EQ(TakeRootOption(static_cast<int>(argv.size()), argv.data(), i, folder), c.taken)
            << c.name;
        EXPECT_EQ(i, c.next) << c.name;
        if (c.taken) {
            ASSERT_NE(folder, nullptr) << c.name;
            EXPECT_STREQ(folder, c.folder) << c.name;
        } else {
            EXPECT_EQ(folder, nullptr) << c.name;
        }
    }
}

class InstallDeviceRootTest : public TempDeviceRoot {};

TEST_F(InstallDeviceRootTest, InstallsAnExistingFolderAndRefusesAMissingOne) {
    MakeFolder("other");
    ASSERT_TRUE(InstallDeviceRoot("test", Host("other").c_str()));
    EXPECT_EQ(platform::DeviceRoot(), Host("other"));
    // KeyValueFile must agree with the platform on the program folder, because it looks up bare
    // file names there.
    EXPECT_STREQ(KeyValueFile::ProgramFolder(), platform::ProgramFolder());

    testing::internal::CaptureStderr();
    EXPECT_FALSE(InstallDeviceRoot("test", Host("missing").c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "test: the device root '" + Host("missing") + "' is not a folder\n");
    EXPECT_EQ(platform::DeviceRoot(), Host("other"));  // the installed root stays
}

TEST(DefaultDeviceRoot, PackagedRootOnlyForAnInstalledProgram) {
    const struct {
        const char* folder;
        const char* want;  // null: the current folder
    } cases[] = {
        {"/usr/lib/brevlin/", "/var/lib/brevlin"},
        {"/opt/brevlin/lib/brevlin/", "/var/lib/brevlin"},
        {"/home/me/brevlin/build/bin/", nullptr},
        {"/usr/lib/brevlin-old/", nullptr},
        {"/usr/lib/brevlin/extra/", nullptr},
        {"./", nullptr},
    };
    for (const auto& c : cases) {
        const char* got = DefaultDeviceRoot(c.folder);
        // EXPECT_STREQ takes two null pointers as equal and a null and a string as different, so
        // it serves the null rows as well.
        EXPECT_STREQ(got, c.want) << c.folder;
    }
}

}  // namespace
