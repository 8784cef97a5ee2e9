#include "server/pop3/mailbox_lock.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/files.h"

#include "pop3_fixture.h"

namespace {

constexpr char kTmp[] = "\\tolvane\\tmp\\";

class MailboxLockTest : public Pop3RootTest {};

TEST_F(MailboxLockTest, OneHolderPerUserInAnyLetterCase) {
    MailboxLock bob, bobAgain, alice;
    ASSERT_TRUE(bob.Acquire(kTmp, "Bob"));
    EXPECT_TRUE(std::filesystem::exists(Host("tolvane/tmp/bob.lock")));
    EXPECT_FALSE(bobAgain.Acquire(kTmp, "bob"));
    EXPECT_FALSE(bobAgain.Acquire(kTmp, "BOB"));
    EXPECT_TRUE(alice.Acquire(kTmp, "alice"));  // other users do not interact

    bobAgain.Release();  // holds nothing: must not take the other holder's file
    EXPECT_TRUE(std::filesystem::exists(Host("tolvane/tmp/bob.lock")));
    bob.Release();
    EXPECT_FALSE(std::filesystem::exists(Host("tolvane/tmp/bob.lock")));
    EXPECT_TRUE(bobAgain.Acquire(kTmp, "bob"));
}

// The housekeeping round deletes lock files through the platform, which refuses files this
// process holds open: a held lock survives it, a given-back one does not linger.
TEST_F(MailboxLockTest, AHeldLockCannotBeDeletedUntilReleased) {
    {
        MailboxLock lock;
        ASSERT_TRUE(lock.Acquire(kTmp, "bob"));
        EXPECT_FALSE(platform::DeleteFile("\\tolvane\\tmp\\bob.lock"));
        EXPECT_TRUE(std::filesystem::exists(Host("tolvane/tmp/bob.lock")));
    }
    EXPECT_FALSE(std::filesystem::exists(Host("tolvane/tmp/bob.lock"))) << "released when it ends";
}

TEST_F(MailboxLockTest, RefusesWhatCannotBeALockFile) {
    MailboxLock lock;
    EXPECT_FALSE(lock.Acquire("\\tolvane\\missing\\", "bob"));
    EXPECT_FALSE(lock.Acquire(kTmp, ""));
    EXPECT_FALSE(lock.Acquire(kTmp, "..\\local\\bob"));
    EXPECT_FALSE(lock.Acquire(kTmp, "a/b"));
    EXPECT_FALSE(lock.Acquire(kTmp, std::string(250, 'u').c_str()));
    EXPECT_FALSE(lock.IsHeld());
    EXPECT_TRUE(std::filesystem::is_empty(Host("tolvane/tmp")));
}

}  // namespace
