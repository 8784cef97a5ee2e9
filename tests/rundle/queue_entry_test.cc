/*
 * Drives one queue entry against real files below a temporary root. An entry is a message copy in
 * the queue folder, a recipient list of the same name under index, and retry state beside the
 * copy. The fixture binds an entry to m.txt; the tests write files from the host side, call the
 * entry or its lock, and then look at what is left on disk. Queue paths use backslashes and host
 * paths forward slashes, so the results also depend on the mapping between them.
 */
#include "rundle/queue_entry.h"

#include <filesystem>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/key_value_file.h"

#include "rundle/entry_lock.h"

#include "fixtures/temp_device_root.h"

namespace {

constexpr const char* kQueue = "\\tolvane\\queue\\";

class QueueEntryTest : public TempServerRoot {
  protected:
    void SetUp() override {
        TempServerRoot::SetUp();
        MakeFolder("tolvane/queue/index");
        // A fatal failure here keeps the test body from running, so no test works on an entry
        // without a name.
        ASSERT_TRUE(entry_.Set(kQueue, "m.txt"));
    }
    QueueEntry entry_;
};

TEST_F(QueueEntryTest, NamesThatAreNoEntry) {
    QueueEntry e;
    // These would name nothing, a folder, a path outside the flat queue folder, or a file still
    // being written under its temporary suffix.
    for (const char* name : {"", ".", "..", "a\\b", "a/b", "m.txt_tmp_"}) {
        EXPECT_FALSE(e.Set(kQueue, name)) << name;
    }
    // The longest file name of the entry decides: 250 + 6 characters make 256, one over the usual
    // limit of 255, while 249 + 6 just fit.
    EXPECT_FALSE(e.Set(kQueue, std::string(250, 'n')));  // no room for ".state"
    EXPECT_TRUE(e.Set(kQueue, std::string(249, 'n')));
    EXPECT_EQ(entry_.StatePath(), root_ + "/tolvane/queue/m.txt.state");
    EXPECT_EQ(entry_.IndexPath(), root_ + "/tolvane/queue/index/m.txt");
}

TEST_F(QueueEntryTest, SenderFromTheReturnPathLine) {
    const struct {
        const char* first;
        bool ok;
        const char* sender;
    } cases[] = {
        {"Return-Path: <a@b.example>\r\n", true, "a@b.example"},
        {"Return-Path: <>\r\n", true, ""},
        {"Return-Path: <a@b.example>\n", true, "a@b.example"},
        {"Return-Path: a@b.example\r\n", false, ""},
        {"Received: from x\r\n", false, ""},
        {"Return-Path: <a b@c>\r\n", false, ""},
        {"", false, ""},
    };
    // The null sender <> is a success with an empty string, so a caller has to tell it from a
    // failure by the return value, not by the text.
    for (const auto& c : cases) {
        // Another header follows the tested line, so in the empty case the first line is a
        // Received header and not the end of the file.
        WriteHost("tolvane/queue/m.txt", std::string(c.first) + "Received: x\r\n\r\nbody\r\n");
        // Starting from a non-empty value shows that <> really clears the string.
        std::string sender = "unchanged";
        EXPECT_EQ(entry_.ReadSender(sender), c.ok) << c.first;
        if (c.ok) {
            EXPECT_EQ(sender, c.sender) << c.first;
        }
    }
}

TEST_F(QueueEntryTest, IndexIsReplacedWholeAndEmptiesToNothing) {
    WriteHost("tolvane/queue/index/m.txt", "a@x.example\r\nb@y.example\r\n");
    KeyValueFile recipients;
    ASSERT_TRUE(entry_.LoadRecipients(recipients));
    ASSERT_TRUE(recipients.Remove("a@x.example"));
    ASSERT_TRUE(entry_.SaveRecipients(recipients));
    EXPECT_EQ(ReadHost("tolvane/queue/index/m.txt"), "b@y.example\r\n");
    // Only the entry's own files remain: no temporary name is left in either folder.
    size_t files = 0;
    // The walk goes down into index as well. m.txt itself was never written here, so the recipient
    // list is the one file to count.
    for (const auto& f : std::filesystem::recursive_directory_iterator(Host("tolvane/queue"))) {
        files += f.is_regular_file();
    }
    EXPECT_EQ(files, 1u);

    recipients.Clear();
    ASSERT_TRUE(entry_.SaveRecipients(recipients));
    KeyValueFile again;
    // Loading has to replace what the table held: were it to merge, this key would survive and the
    // list would not be empty.
    again.Set("stale", "");
    ASSERT_TRUE(entry_.LoadRecipients(again));
    EXPECT_TRUE(again.IsEmpty());
}

TEST_F(QueueEntryTest, RemoveTakesEveryFileOfTheEntry) {
    WriteHost("tolvane/queue/m.txt", "Return-Path: <>\r\n");
    WriteHost("tolvane/queue/index/m.txt", "a@x.example\r\n");
    WriteHost("tolvane/queue/m.txt.state", "attempts 1\r\n");
    WriteHost("tolvane/queue/other.txt", "not ours\r\n");
    EXPECT_TRUE(entry_.Remove());
    EXPECT_FALSE(ExistsHost("tolvane/queue/m.txt"));
    EXPECT_FALSE(ExistsHost("tolvane/queue/index/m.txt"));
    EXPECT_FALSE(ExistsHost("tolvane/queue/m.txt.state"));
    EXPECT_TRUE(ExistsHost("tolvane/queue/other.txt"));
}

TEST_F(QueueEntryTest, LockKeepsOutASecondHolderAndLeavesNoFile) {
    EntryLock first;
    EntryLock second;
    // Taking a lock does not create the copy; without one there is nothing to hold.
    EXPECT_EQ(first.TryTake(entry_.CopyPath()), EntryLock::Result::Missing);
    WriteHost("tolvane/queue/m.txt", "Return-Path: <>\r\n");
    WriteHost("tolvane/queue/index/m.txt", "a@x.example\r\n");
    ASSERT_EQ(first.TryTake(entry_.CopyPath()), EntryLock::Result::Taken);
    // Both locks belong to this process, so the exclusion has to work between two objects and not
    // just between two processes.
    EXPECT_EQ(second.TryTake(entry_.CopyPath()), EntryLock::Result::Busy);
    // The holder finishes the entry: the next one finds it gone, not a fresh empty file.
    ASSERT_TRUE(entry_.Remove());
    first.Release();
    EXPECT_EQ(second.TryTake(entry_.CopyPath()), EntryLock::Result::Missing);
    EXPECT_TRUE(std::filesystem::is_empty(Host("tolvane/queue/index")));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Host("tolvane/queue")),
                            std::filesystem::directory_iterator()),
              1);  // the index folder alone
}

TEST_F(QueueEntryTest, LockOfACopyThatDiedIsFree) {
    WriteHost("tolvane/queue/m.txt", "Return-Path: <>\r\n");
    // A separate process is needed because the lock must end with its holder, without any
    // destructor or Release running. The child reports through its exit status, as a failed
    // expectation in it would not reach this process.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        EntryLock held;
        const bool taken = held.TryTake(entry_.CopyPath()) == EntryLock::Result::Taken;
        _exit(taken ? 0 : 1);  // ends without releasing, as a crash would
    }
    int status = 0;
    // The child must have ended before the lock is tried again, or it could still be Busy.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EntryLock lock;
    EXPECT_EQ(lock.TryTake(entry_.CopyPath()), EntryLock::Result::Taken);
    EXPECT_FALSE(ExistsHost("tolvane/queue/m.txt.lock"));
}

TEST_F(QueueEntryTest, LockFilesOfEarlierVersionsGoUnlessTheyAreEntries) {
    WriteHost("tolvane/queue/a.txt.lock", "");
    WriteHost("tolvane/queue/b.txt.lock", "");
    WriteHost("tolvane/queue/odd.lock", "Return-Path: <>\r\n");  // an entry of that name
    WriteHost("tolvane/queue/index/odd.lock", "a@x.example\r\n");
    WriteHost("tolvane/queue/c.txt", "Return-Path: <>\r\n");
    // The two empty files with no recipient list are counted and removed. odd.lock has content and
    // a list of its own name, so the suffix alone does not condemn a file.
    EXPECT_EQ(QueueEntry::RemoveOldLockFiles(kQueue), 2u);
    EXPECT_FALSE(ExistsHost("tolvane/queue/a.txt.lock"));
    EXPECT_FALSE(ExistsHost("tolvane/queue/b.txt.lock"));
    EXPECT_TRUE(ExistsHost("tolvane/queue/odd.lock"));
    EXPECT_TRUE(ExistsHost("tolvane/queue/c.txt"));
}

}  // namespace
