#include "server/core/housekeeping.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/files.h"

#include "server/log/syslog_client.h"
#include "server/runtime/process_objects.h"

#include "fixtures/device_root_fixture.h"

namespace {

using CleanupRoundTest = LoggedServerRootTest;

TEST_F(CleanupRoundTest, DeletesWhatItNamesAndSparesOpenFilesAndSubfolders) {
    // Records: one fresh, one older than POPAUTHTIMEOUT (1800 s), and what is no record.
    WriteFile(ServerPath("popauth/10.0.0.1.pbs"), "");
    WriteFile(ServerPath("popauth/10.0.0.2.pbs"), "");
    ASSERT_TRUE(platform::SetLastWriteTime("\\tolvane\\popauth\\10.0.0.2.pbs",
                                           platform::UnixSeconds() - 4000));
    WriteFile(ServerPath("popauth/notes.txt"), "");
    std::filesystem::create_directories(ServerPath("popauth/folder.pbs"));
    // Home folder: lock files directly in it go, whatever their age or letter case.
    WriteFile(ServerPath("local/stale.lock"), "");
    WriteFile(ServerPath("local/UPPER.LOCK"), "");
    WriteFile(ServerPath("local/keep.txt"), "");
    std::filesystem::create_directories(ServerPath("local/bob"));
    WriteFile(ServerPath("local/bob/inner.lock"), "");
    // Temporary folder: every file goes unless held locked; a subfolder is not entered.
    WriteFile(ServerPath("tmp/left-over.txt"), "x");
    WriteFile(ServerPath("tmp/noext"), "x");
    WriteFile(ServerPath("tmp/bob.lock"), "");  // a POP3 mailbox lock nobody holds
    std::filesystem::create_directories(ServerPath("tmp/sub"));
    WriteFile(ServerPath("tmp/sub/inner.txt"), "x");
    platform::File receiving;
    ASSERT_TRUE(
        receiving.Open("\\tolvane\\tmp\\receiving.txt", platform::File::Mode::CreateNewLocked));

    CleanupRound();

    EXPECT_EQ(Names(ServerPath("popauth")),
              (std::vector<std::string>{"10.0.0.1.pbs", "folder.pbs", "notes.txt"}));
    EXPECT_EQ(Names(ServerPath("local")), (std::vector<std::string>{"bob", "keep.txt"}));
    EXPECT_EQ(Names(ServerPath("local/bob")), std::vector<std::string>{"inner.lock"});
    EXPECT_EQ(Names(ServerPath("tmp")), (std::vector<std::string>{"receiving.txt", "sub"}));
    EXPECT_EQ(Names(ServerPath("tmp/sub")), std::vector<std::string>{"inner.txt"});
    EXPECT_EQ(capture_->Messages(23), std::vector<std::string>{"cleanup thread regular round."});

    // Once the message is no longer held, the next round takes it.
    ASSERT_TRUE(receiving.Close());
    CleanupRound();
    EXPECT_EQ(Names(ServerPath("tmp")), std::vector<std::string>{"sub"});
}

// Temporaries of writes cut short: only those over an hour old and not held locked go, in
// mailbox folders, the queue and its index; the home folder itself holds no copies.
TEST_F(CleanupRoundTest, RemovesOldTemporaryFilesThatNoWriteHolds) {
    struct Row {
        const char* path;
        int64_t age;
        bool removed;
    };
    const Row rows[] = {
        {"local/bob/.~1-2-3.tmp", 7200, true},
        {"local/bob/.~1-2-4.tmp", 1800, false},  // may still be being written
        {"local/bob/00000001-20260301-120000-000.txt", 7200, false},
        {"local/bob/notes_tmp_.txt", 7200, false},
        {"local/.~1-2-5.tmp", 7200, false},
        {"queue/.~1-2-6.tmp", 7200, true},
        {"queue/index/00000001-20260301-120000-000.txt_tmp_", 7200, true},
        {"queue/index/00000001-20260301-120000-001.txt", 7200, false},
        {"queue/index/00000001-20260301-120000-002.txt_tmp_", 600, false},
        {"queue/index/00000001-20260301-120000-003.txt_tmp_", 7200, false},  // held locked
    };
    std::filesystem::create_directories(ServerPath("local/bob"));
    std::filesystem::create_directories(ServerPath("queue/index"));
    for (const Row& row : rows) {
        WriteFile(ServerPath(row.path), "x");
        std::string system = std::string("\\tolvane\\") + row.path;
        ASSERT_TRUE(platform::SetLastWriteTime(system.c_str(), platform::UnixSeconds() - row.age));
    }
    platform::File writing;
    ASSERT_TRUE(writing.Open("\\tolvane\\queue\\index\\00000001-20260301-120000-003.txt_tmp_",
                             platform::File::Mode::ReadWriteExisting));
    ASSERT_TRUE(writing.Lock());

    CleanupRound();

    for (const Row& row : rows) {
        EXPECT_EQ(std::filesystem::exists(ServerPath(row.path)), !row.removed) << row.path;
    }
}

TEST_F(CleanupRoundTest, MissingFoldersGiveEmptyListings) {
    std::filesystem::remove_all(ServerPath("popauth"));
    std::filesystem::remove_all(ServerPath("local"));
    WriteFile(ServerPath("tmp/left-over.txt"), "x");

    CleanupRound();

    EXPECT_TRUE(Names(ServerPath("tmp")).empty());
}

}  // namespace
