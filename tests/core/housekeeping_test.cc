#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/files.h"

#include "server/core/housekeeping.h"
#include "server/core/process_objects.h"
#include "server/log/syslog_client.h"

#include "delivery/device_root_fixture.h"

namespace {

class CleanupRoundTest : public DeviceRootTest {
protected:
    void SetUp() override {
        DeviceRootTest::SetUp();
        ServerLog().SetFacility(2);
        ServerLog().Retarget();
    }
    void TearDown() override {
        capture_.reset();
        ServerLog().Retarget();
        DeviceRootTest::TearDown();
    }
    std::unique_ptr<LogCapture> capture_ = std::make_unique<LogCapture>();
};

TEST_F(CleanupRoundTest, DeletesWhatItNamesAndSparesOpenFilesAndSubfolders) {
    // Records: one fresh, one older than POPAUTHTIMEOUT (1800 s), and what is no record.
    WriteFile(Host("popauth/10.0.0.1.pbs"), "");
    WriteFile(Host("popauth/10.0.0.2.pbs"), "");
    ASSERT_TRUE(platform::SetLastWriteTime("\\tolvane\\popauth\\10.0.0.2.pbs",
                                           platform::UnixSeconds() - 4000));
    WriteFile(Host("popauth/notes.txt"), "");
    std::filesystem::create_directories(Host("popauth/folder.pbs"));
    // Home folder: lock files directly in it go, whatever their age or letter case.
    WriteFile(Host("local/stale.lock"), "");
    WriteFile(Host("local/UPPER.LOCK"), "");
    WriteFile(Host("local/keep.txt"), "");
    std::filesystem::create_directories(Host("local/bob"));
    WriteFile(Host("local/bob/inner.lock"), "");
    // Temporary folder: every file goes unless held open; a subfolder is not entered.
    WriteFile(Host("tmp/left-over.txt"), "x");
    WriteFile(Host("tmp/noext"), "x");
    WriteFile(Host("tmp/bob.lock"), "");  // a POP3 mailbox lock is not held open
    std::filesystem::create_directories(Host("tmp/sub"));
    WriteFile(Host("tmp/sub/inner.txt"), "x");
    platform::File receiving;
    ASSERT_TRUE(receiving.Open("\\tolvane\\tmp\\receiving.txt", platform::File::Mode::CreateNew));

    CleanupRound();

    EXPECT_EQ(Names(Host("popauth")),
              (std::vector<std::string>{"10.0.0.1.pbs", "folder.pbs", "notes.txt"}));
    EXPECT_EQ(Names(Host("local")), (std::vector<std::string>{"bob", "keep.txt"}));
    EXPECT_EQ(Names(Host("local/bob")), std::vector<std::string>{"inner.lock"});
    EXPECT_EQ(Names(Host("tmp")), (std::vector<std::string>{"receiving.txt", "sub"}));
    EXPECT_EQ(Names(Host("tmp/sub")), std::vector<std::string>{"inner.txt"});
    EXPECT_EQ(capture_->Messages(23), std::vector<std::string>{"cleanup thread regular round."});

    // Once the message is no longer held open, the next round takes it.
    ASSERT_TRUE(receiving.Close());
    CleanupRound();
    EXPECT_EQ(Names(Host("tmp")), std::vector<std::string>{"sub"});
}

TEST_F(CleanupRoundTest, MissingFoldersGiveEmptyListings) {
    std::filesystem::remove_all(Host("popauth"));
    std::filesystem::remove_all(Host("local"));
    WriteFile(Host("tmp/left-over.txt"), "x");

    CleanupRound();

    EXPECT_TRUE(Names(Host("tmp")).empty());
}

}  // namespace
