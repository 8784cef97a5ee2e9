#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fixtures/temp_device_root.h"

namespace {

// A program beside the test executable that reports what it was given: its argument
// count and argument, its root, whether descriptor $LEAKFD reached it, and its ignored
// signals. It writes under a temporary name and renames, so a reader never sees half.
const char kReporter[] =
    "#!/bin/sh\n"
    "out=\"$TOLVANE_ROOT/report\"\n"
    "if [ -e /proc/$$/fd/$LEAKFD ]; then fd=open; else fd=closed; fi\n"
    "ign=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)\n"
    "printf '%s|%s|%s|%s|%s|%s' \"$#\" \"$1\" \"$TOLVANE_ROOT\" \"$fd\" \"$ign\" \"$$\" > "
    "\"$out.tmp\"\n"
    "mv \"$out.tmp\" \"$out\"\n";

class ProcessTest : public TempDeviceRoot {
  protected:
    void SetUp() override {
        TempDeviceRoot::SetUp();
        name_ = "platform-test-reporter-" + std::to_string(getpid());
        program_ = platform::ExecutableFolder() + name_;
        std::ofstream(program_) << kReporter;
        ASSERT_EQ(chmod(program_.c_str(), 0700), 0);
    }
    void TearDown() override {
        unlink(program_.c_str());
        TempDeviceRoot::TearDown();
    }

    // Waits (generously: the machine may be busy) for the program's report.
    std::string WaitForReport() {
        for (int i = 0; i < 3000 && !ExistsHost("report"); ++i) usleep(10000);
        return ReadHost("report");
    }

    static std::vector<std::string> Split(const std::string& text) {
        std::vector<std::string> parts;
        size_t start = 0;
        for (size_t bar; (bar = text.find('|', start)) != std::string::npos; start = bar + 1) {
            parts.push_back(text.substr(start, bar - start));
        }
        parts.push_back(text.substr(start));
        return parts;
    }

    std::string name_;
    std::string program_;
};

TEST_F(ProcessTest, PassesArgumentTextAsOneArgumentWithCleanSignalsAndDescriptors) {
    int leak = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(leak, 0);
    setenv("LEAKFD", std::to_string(leak).c_str(), 1);
    struct sigaction ignore = {}, previous;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);  // the server ignores SIGPIPE for its sockets

    const char argument[] = "a b  \"quoted\" 'single' $HOME; rm -rf x";
    ASSERT_TRUE(platform::StartProgram(name_.c_str(), argument));
    sigaction(SIGPIPE, &previous, nullptr);
    close(leak);
    unsetenv("LEAKFD");

    const std::vector<std::string> report = Split(WaitForReport());
    ASSERT_EQ(report.size(), 6u);
    EXPECT_EQ(report[0], "1");
    EXPECT_EQ(report[1], argument);
    EXPECT_EQ(report[2], root_);
    EXPECT_EQ(report[3], "closed");
    const unsigned long long ignored = strtoull(report[4].c_str(), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << report[4];

    // The child is reaped: it does not stay behind as a zombie.
    const pid_t child = static_cast<pid_t>(atoi(report[5].c_str()));
    ASSERT_GT(child, 0);
    bool gone = false;
    for (int i = 0; i < 3000 && !gone; ++i) {
        platform::ReapChildren();
        gone = kill(child, 0) != 0 && errno == ESRCH;
        if (!gone) usleep(10000);
    }
    EXPECT_TRUE(gone);
}

TEST_F(ProcessTest, NoArgumentTextMeansNoArgument) {
    for (const char* text : {static_cast<const char*>(nullptr), ""}) {
        unlink(Host("report").c_str());
        ASSERT_TRUE(platform::StartProgram(name_.c_str(), text));
        EXPECT_EQ(Split(WaitForReport())[0], "0");
    }
}

TEST_F(ProcessTest, MissingProgramFails) {
    errno = 0;
    EXPECT_FALSE(platform::StartProgram("no-such-program", "x"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(platform::StartProgram("", nullptr));
    const std::string folder = platform::ExecutableFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
}

}  // namespace
