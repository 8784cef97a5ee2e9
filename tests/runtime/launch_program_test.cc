/*
 * Checks that a program is started by its bare name from the test executable's own folder, and
 * that its argument arrives whole. The launch itself only returns zero or non-zero, so a small
 * shell script stands in for the program and records its arguments in the device root, where the
 * tests wait for them.
 */
#include "server/runtime/launch_program.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/process.h"

#include "fixtures/device_root_fixture.h"

namespace {

// A program in the test's own folder that writes its argument count and each argument
// in brackets to launched.txt in the device root (which it finds in TOLVANE_ROOT).
class LaunchProgramTest : public DeviceRootTest {
  protected:
    void SetUp() override {
        DeviceRootTest::SetUp();
        // The process id keeps test processes running at the same time from overwriting each
        // other's script.
        name_ = "fake-launch-" + std::to_string(getpid());
        program_ = std::filesystem::path(platform::ExecutableFolder()) / name_;
        // The script writes to a ".part" file and renames it last, because Recorded() reads as
        // soon as launched.txt exists and must not find it half written.
        WriteFile(program_,
                  "#!/bin/sh\n"
                  "out=\"$TOLVANE_ROOT/launched.txt\"\n"
                  "echo \"$#\" > \"$out.part\"\n"
                  "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$out.part\"; done\n"
                  "mv \"$out.part\" \"$out\"\n");
        std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
    }
    void TearDown() override {
        std::filesystem::remove(program_);
        DeviceRootTest::TearDown();
    }
    // What the program recorded, waiting generously for it to run.
    std::string Recorded() {
        const std::filesystem::path out = Host("launched.txt");
        // Waits at most 600 times 50 ms, about 30 seconds.
        for (int i = 0; i < 600 && !std::filesystem::exists(out); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return ReadFile(out);
    }

    std::string name_;
    std::filesystem::path program_;
};

TEST_F(LaunchProgramTest, ArgumentTextReachesTheProgramAsOneArgumentUnchanged) {
    // Blanks, ";", "$(...)" and "*" would be split or expanded if a shell ever saw this text.
    const char* argument = "\\tolvane\\tmp\\a b;$(touch x)*.txt";
    ASSERT_NE(LaunchProgram(name_.c_str(), argument), 0);
    EXPECT_EQ(Recorded(), std::string("1\n[") + argument + "]\n");
}

TEST_F(LaunchProgramTest, WithoutArgumentTextTheProgramGetsNoArgument) {
    ASSERT_NE(LaunchProgram(name_.c_str(), nullptr), 0);
    EXPECT_EQ(Recorded(), "0\n");
}

TEST_F(LaunchProgramTest, RefusesWhatItCannotStartFromItsOwnFolder) {
    const std::string missing = name_ + "-missing";
    const std::string withEnding = name_ + ".exe";
    // Leads back to the script that does exist: for a folder /build/tests/ it is "../tests/" and
    // the name. The refusal must therefore come from the separator, not from a missing file.
    const std::string elsewhere =
        "../" +
        std::filesystem::path(platform::ExecutableFolder()).parent_path().filename().string() +
        "/" + name_;
    struct Case {
        const char* what;
        const char* program;
        const char* argument;
    };
    const Case cases[] = {
        {"no name", nullptr, nullptr},
        {"empty name", "", nullptr},
        {"missing program", missing.c_str(), nullptr},
        {"name with a separator", elsewhere.c_str(), nullptr},
        {"a name with an ending the program does not have", withEnding.c_str(), nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LaunchProgram(c.program, c.argument), 0) << c.what;
    }
    EXPECT_FALSE(std::filesystem::exists(Host("launched.txt")));
}

}  // namespace
