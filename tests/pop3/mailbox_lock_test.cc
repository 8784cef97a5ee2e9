#include "server/pop3/mailbox_lock.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.h"

#include "pop3_fixture.h"

namespace {

constexpr char kTmp[] = "\\tolvane\\tmp\\";
constexpr char kBob[] = "\\tolvane\\local\\bob\\";
constexpr char kAlice[] = "\\tolvane\\local\\alice\\";
using Result = MailboxLock::Result;

class MailboxLockTest : public Pop3RootTest {
  protected:
    void SetUp() override {
        Pop3RootTest::SetUp();
        MakeFolder("tolvane/local/alice");
    }
};

TEST_F(MailboxLockTest, OneHolderPerUserInAnyLetterCase) {
    MailboxLock bob, bobAgain, alice;
    ASSERT_EQ(bob.Acquire(kTmp, "Bob", kBob), Result::Acquired);
    EXPECT_TRUE(bob.HasLockFile());
    EXPECT_EQ(bob.Problem(), "");
    EXPECT_TRUE(std::filesystem::exists(Host("tolvane/tmp/bob.lock")));
    EXPECT_EQ(bobAgain.Acquire(kTmp, "bob", kBob), Result::Locked);
    EXPECT_EQ(bobAgain.Acquire(kTmp, "BOB", "\\tolvane\\LOCAL\\BOB\\"), Result::Locked);
    EXPECT_EQ(alice.Acquire(kTmp, "alice", kAlice), Result::Acquired);  // others do not interact

    bobAgain.Release();  // holds nothing: must not take the other holder's file
    EXPECT_TRUE(std::filesystem::exists(Host("tolvane/tmp/bob.lock")));
    bob.Release();
    EXPECT_FALSE(std::filesystem::exists(Host("tolvane/tmp/bob.lock")));
    EXPECT_EQ(bobAgain.Acquire(kTmp, "bob", kBob), Result::Acquired);
}

// A lock file left by a process that died keeps the user out until the housekeeping round
// clears it, as it always did; the folder is not left locked by the refused attempt.
TEST_F(MailboxLockTest, ALeftOverLockFileKeepsTheUserOut) {
    WriteFile(Host("tolvane/tmp/bob.lock"), "");
    MailboxLock bob;
    EXPECT_EQ(bob.Acquire(kTmp, "bob", kBob), Result::Locked);
    EXPECT_FALSE(bob.IsHeld());
    ASSERT_TRUE(platform::DeleteFile("\\tolvane\\tmp\\bob.lock"));
    EXPECT_EQ(bob.Acquire(kTmp, "bob", kBob), Result::Acquired);
}

// The housekeeping round deletes only lock files nobody holds locked: a held lock survives
// it, a given-back one does not linger.
TEST_F(MailboxLockTest, AHeldLockCannotBeDeletedUntilReleased) {
    {
        MailboxLock lock;
        ASSERT_EQ(lock.Acquire(kTmp, "bob", kBob), Result::Acquired);
        EXPECT_FALSE(platform::DeleteUnlocked("\\tolvane\\tmp\\bob.lock"));
        EXPECT_TRUE(std::filesystem::exists(Host("tolvane/tmp/bob.lock")));
    }
    EXPECT_FALSE(std::filesystem::exists(Host("tolvane/tmp/bob.lock"))) << "released when it ends";
}

// When no lock file can be made (here its folder is missing; on a full file system there is
// no inode for it) the mailbox folder's own lock holds alone, and still keeps out a second
// session, also one that can make the file.
TEST_F(MailboxLockTest, WithoutALockFileTheFolderLockHoldsAlone) {
    MailboxLock bob, bobAgain;
    ASSERT_EQ(bob.Acquire("\\tolvane\\missing\\", "bob", kBob), Result::Acquired);
    EXPECT_TRUE(bob.IsHeld());
    EXPECT_FALSE(bob.HasLockFile());
    EXPECT_EQ(bob.Problem(), "\\tolvane\\missing\\bob.lock: No such file or directory");
    EXPECT_EQ(bobAgain.Acquire(kTmp, "bob", kBob), Result::Locked);
    EXPECT_TRUE(std::filesystem::is_empty(Host("tolvane/tmp"))) << "the refused one leaves none";
    bob.Release();
    EXPECT_EQ(bobAgain.Acquire(kTmp, "bob", kBob), Result::Acquired);
    EXPECT_TRUE(bobAgain.HasLockFile());
}

// A user who has never had mail has no mailbox folder: the lock file alone keeps a second
// session out, also once delivery has made the folder.
TEST_F(MailboxLockTest, WithoutAMailboxFolderTheLockFileHoldsAlone) {
    MailboxLock carol, carolAgain;
    ASSERT_EQ(carol.Acquire(kTmp, "carol", "\\tolvane\\local\\carol\\"), Result::Acquired);
    EXPECT_TRUE(carol.HasLockFile());
    EXPECT_TRUE(carol.IsHeld());
    EXPECT_EQ(carol.Problem(), "");
    EXPECT_EQ(carolAgain.Acquire(kTmp, "carol", "\\tolvane\\local\\carol\\"), Result::Locked);
    MakeFolder("tolvane/local/carol");
    EXPECT_EQ(carolAgain.Acquire(kTmp, "carol", "\\tolvane\\local\\carol\\"), Result::Locked);
    EXPECT_FALSE(carolAgain.IsHeld()) << "the folder lock is given back with the refusal";
    carol.Release();
    EXPECT_EQ(carolAgain.Acquire(kTmp, "carol", "\\tolvane\\local\\carol\\"), Result::Acquired);
}

TEST_F(MailboxLockTest, FailsWithTheCauseWhenNoLockCanBeTaken) {
    struct Row {
        const char* name;
        const char* lockFolder;
        std::string user;
        const char* mailbox;
        const char* problem;
    };
    const Row rows[] = {
        {"mailbox folder and lock folder missing", "\\tolvane\\missing\\", "carol",
         "\\tolvane\\local\\carol\\",
         "\\tolvane\\local\\carol\\: No such file or directory; "
         "\\tolvane\\missing\\carol.lock: No such file or directory"},
        {"mailbox is a file", kTmp, "bob", "\\tolvane\\config.txt",
         "\\tolvane\\config.txt: Not a directory"},
        {"empty user name", kTmp, "", kBob, "no lock file name for this user in \\tolvane\\tmp\\"},
        {"separator in the name", kTmp, "..\\local\\bob", kBob, nullptr},
        {"slash in the name", kTmp, "a/b", kBob, nullptr},
    };
    WriteFile(Host("tolvane/config.txt"), "");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MailboxLock lock;
        EXPECT_EQ(lock.Acquire(row.lockFolder, row.user.c_str(), row.mailbox), Result::Failed);
        if (row.problem != nullptr) {
            EXPECT_EQ(lock.Problem(), row.problem);
        }
        EXPECT_FALSE(lock.Problem().empty());
        EXPECT_FALSE(lock.IsHeld());
    }
    EXPECT_TRUE(std::filesystem::is_empty(Host("tolvane/tmp")));
}

}  // namespace
