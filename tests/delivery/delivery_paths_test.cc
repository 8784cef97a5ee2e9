#include "server/delivery/delivery_paths.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(LocalPartOfTest, CutsAtTheLastAtSignWithinTheFirst64Characters) {
    const std::string local64(64, 'a');
    struct Case {
        std::string address;
        bool ok;
        std::string want;
    };
    const Case cases[] = {
        {"bob@localhost", true, "bob"},
        {"postmaster", true, "postmaster"},
        {"a@b@localhost", true, "a@b"},
        {local64 + "@localhost", true, local64},
        {std::string(70, 'b'), true, std::string(64, 'b')},
        {"@localhost", false, ""},
        {"..@localhost", false, ""},
        {".", false, ""},
        {"a\\b@localhost", false, ""},
        {"a/b@localhost", false, ""},
    };
    for (const Case& c : cases) {
        std::string got = "stale";
        EXPECT_EQ(LocalPartOf(c.address.c_str(), got), c.ok) << c.address;
        EXPECT_EQ(got, c.want) << c.address;
    }
}

TEST(DeliveryPathsTest, FormsThePathsAndRefusesWhatWouldNotFit) {
    std::string path;
    ASSERT_TRUE(MailboxCopyPath("\\tolvane\\local\\", "Bob@localhost", "m.txt", path));
    EXPECT_EQ(path, "\\tolvane\\local\\Bob\\m.txt");
    ASSERT_TRUE(MailboxPath("\\tolvane\\local\\", "staff@localhost", path));
    EXPECT_EQ(path, "\\tolvane\\local\\staff");
    ASSERT_TRUE(QueueCopyPath("\\tolvane\\queue\\", "m.txt", path));
    EXPECT_EQ(path, "\\tolvane\\queue\\m.txt");
    ASSERT_TRUE(QueueIndexPath("\\tolvane\\queue\\", "m.txt", path));
    EXPECT_EQ(path, "\\tolvane\\queue\\index\\m.txt");
    EXPECT_STREQ(MessageFileName("\\tolvane\\tmp\\m.txt"), "m.txt");
    EXPECT_STREQ(MessageFileName("/tolvane/tmp/m.txt"), "m.txt");
    EXPECT_STREQ(MessageFileName("m.txt"), "m.txt");

    // A 195-character folder and a 64-character name make 259 characters; one more fails.
    const std::string folder195 = std::string(194, 'f') + "\\";
    EXPECT_TRUE(QueueCopyPath(folder195.c_str(), std::string(64, 'n').c_str(), path));
    EXPECT_EQ(path.size(), 259u);
    EXPECT_FALSE(QueueCopyPath(folder195.c_str(), std::string(65, 'n').c_str(), path));
    EXPECT_TRUE(path.empty());
    // A longer folder setting is refused, not cut (a cut one names another folder).
    const std::string folder196 = std::string(195, 'f') + "\\";
    EXPECT_FALSE(QueueCopyPath(folder196.c_str(), "m.txt", path));
    EXPECT_FALSE(MailboxCopyPath("\\tolvane\\local\\", "@localhost", "m.txt", path));
    EXPECT_FALSE(MailboxCopyPath("\\tolvane\\local\\", "bob@localhost", "", path));
    EXPECT_FALSE(MailboxPath(nullptr, "bob@localhost", path));

    // A message in a mailbox folder already formed: up to 259 characters in all.
    ASSERT_TRUE(MailboxFilePath("\\tolvane\\local\\bob", "m.txt", path));
    EXPECT_EQ(path, "\\tolvane\\local\\bob\\m.txt");
    const std::string folder253(253, 'f');
    EXPECT_TRUE(MailboxFilePath(folder253.c_str(), "m.txt", path));
    EXPECT_EQ(path.size(), 259u);
    EXPECT_FALSE(MailboxFilePath(folder253.c_str(), "mm.txt", path));
    EXPECT_TRUE(path.empty());
    EXPECT_FALSE(MailboxFilePath("", "m.txt", path));
    EXPECT_FALSE(MailboxFilePath("\\tolvane\\local\\bob", "", path));
}

}  // namespace
