#include <filesystem>

#include <gtest/gtest.h>

#include "server/pop3/mailbox_lock.h"

#include "pop3_fixture.h"

namespace {

constexpr char kTmp[] = "\\tolvane\\tmp\\";

class MailboxLockTest : public Pop3RootTest {};

TEST_F(MailboxLockTest, OneHolderPerUserInAnyLetterCase) {
    ASSERT_TRUE(LockMailbox(kTmp, "Bob"));
    EXPECT_TRUE(std::filesystem::exists(Host("tolvane/tmp/bob.lock")));
    EXPECT_FALSE(LockMailbox(kTmp, "bob"));
    EXPECT_FALSE(LockMailbox(kTmp, "BOB"));
    EXPECT_TRUE(LockMailbox(kTmp, "alice"));  // other users do not interact

    UnlockMailbox(kTmp, "BOB");
    EXPECT_FALSE(std::filesystem::exists(Host("tolvane/tmp/bob.lock")));
    EXPECT_TRUE(LockMailbox(kTmp, "bob"));
    UnlockMailbox(kTmp, "nobody");  // no lock: nothing happens
}

TEST_F(MailboxLockTest, RefusesWhatCannotBeALockFile) {
    EXPECT_FALSE(LockMailbox("\\tolvane\\missing\\", "bob"));
    EXPECT_FALSE(LockMailbox(kTmp, ""));
    EXPECT_FALSE(LockMailbox(kTmp, "..\\local\\bob"));
    EXPECT_FALSE(LockMailbox(kTmp, "a/b"));
    EXPECT_FALSE(LockMailbox(kTmp, std::string(250, 'u').c_str()));
    EXPECT_TRUE(std::filesystem::is_empty(Host("tolvane/tmp")));
}

}  // namespace
