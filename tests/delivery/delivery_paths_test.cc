/*
 * Checks how a mail address and a configured folder become file paths. The first test takes the
 * mailbox name out of an address; the second joins names and folder settings under a temporary
 * device root. Settings may use backslashes or slashes, while the expected host paths use slashes
 * throughout. Refusals are tested beside successes, because a bad name or folder must yield no
 * path.
 */
#include "server/delivery/delivery_paths.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/device_root.h"

#include "fixtures/temp_device_root.h"

namespace {

using DeliveryPathsTest = TempDeviceRoot;

TEST(LocalPartOfTest, CutsAtTheLastAtSignWithinTheFirst64Characters) {
    const std::string local64(64, 'a');
    struct Case {
        std::string address;
        bool ok;
        std::string want;
    };
    // The @ after the 64-letter name sits at index 64, just outside the window, so the length
    // limit ends that part. A name of dots or one holding a slash is refused, since in a path it
    // would lead to another folder.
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
        // Starting from a stale value shows that a refusal empties the output.
        std::string got = "stale";
        EXPECT_EQ(LocalPartOf(c.address.c_str(), got), c.ok) << c.address;
        EXPECT_EQ(got, c.want) << c.address;
    }
}

TEST_F(DeliveryPathsTest, FormsHostPathsBelowTheFolderSettings) {
    const std::string root = platform::DeviceRoot();
    std::string path;
    ASSERT_TRUE(MailboxCopyPath("\\tolvane\\local\\", "Bob@localhost", "m.txt", path));
    EXPECT_EQ(path, root + "/tolvane/local/Bob/m.txt");
    ASSERT_TRUE(MailboxPath("/tolvane/local/", "staff@localhost", path));
    EXPECT_EQ(path, root + "/tolvane/local/staff");
    ASSERT_TRUE(QueueCopyPath("\\tolvane\\queue\\", "m.txt", path));
    EXPECT_EQ(path, root + "/tolvane/queue/m.txt");
    ASSERT_TRUE(QueueIndexPath("\\tolvane\\queue\\", "m.txt", path));
    EXPECT_EQ(path, root + "/tolvane/queue/index/m.txt");
    // The folder here is already a host path, so the root must not be put in front a second time.
    ASSERT_TRUE(MailboxFilePath((root + "/tolvane/local/bob").c_str(), "m.txt", path));
    EXPECT_EQ(path, root + "/tolvane/local/bob/m.txt");
    EXPECT_STREQ(MessageFileName("\\tolvane\\tmp\\m.txt"), "m.txt");
    EXPECT_STREQ(MessageFileName("/tolvane/tmp/m.txt"), "m.txt");
    EXPECT_STREQ(MessageFileName("m.txt"), "m.txt");

    // A long folder setting is taken whole, never cut (a cut one names another folder).
    const std::string longFolder = "\\" + std::string(300, 'f') + "\\";
    ASSERT_TRUE(QueueCopyPath(longFolder.c_str(), "m.txt", path));
    EXPECT_EQ(path, root + "/" + std::string(300, 'f') + "/m.txt");

    EXPECT_FALSE(QueueCopyPath("\\tolvane\\..\\..\\", "m.txt", path));  // leaves the root
    // path still held the long folder's result, so the refusal itself must have cleared it.
    EXPECT_TRUE(path.empty());
    EXPECT_FALSE(MailboxCopyPath("\\tolvane\\local\\", "@localhost", "m.txt", path));
    EXPECT_FALSE(MailboxCopyPath("\\tolvane\\local\\", "bob@localhost", "", path));
    EXPECT_FALSE(MailboxPath(nullptr, "bob@localhost", path));
    EXPECT_FALSE(MailboxFilePath("", "m.txt", path));
    EXPECT_FALSE(MailboxFilePath("\\tolvane\\local\\bob", "", path));
}

}  // namespace
