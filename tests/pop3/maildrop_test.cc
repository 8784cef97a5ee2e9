/*
 * Tests a POP3 maildrop against real files in a temporary mailbox folder. CreateList reads the
 * folder into numbered entries, Dele marks an entry by its number, and Commit deletes the marked
 * files; Rebuild lists again and forgets the marks. The tests compare the listing, the totals from
 * GetStat and the files left on disk. Message sizes are chosen to differ within a test where they
 * must tell which message an entry stands for.
 */
#include "server/pop3/maildrop.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.h"

#include "pop3_fixture.h"

namespace {

constexpr char kFolder[] = "\\tolvane\\local\\bob";

// A copy of one entry as text and size, so that whole listings can be compared by value and not by
// pointer.
struct Listed {
    std::string key;
    uint32_t size;
    std::string id;
    bool operator==(const Listed&) const = default;
};

// Walks the maildrop from First through Next until null. The entry pointer itself reads as the
// message number's text, and the other fields are looked up from that same pointer. An entry
// without an identifier shows as "(none)".
std::vector<Listed> Entries(const Maildrop& drop) {
    std::vector<Listed> out;
    for (const char* e = drop.First(); e != nullptr; e = drop.Next(e)) {
        const char* id = Maildrop::UniqueIdOf(e);
        out.push_back({e, Maildrop::SizeOf(e), id ? id : "(none)"});
    }
    return out;
}

class MaildropTest : public Pop3RootTest {};

TEST_F(MaildropTest, MissingOrEmptyFolderIsAnEmptyMaildrop) {
    Maildrop drop;
    ASSERT_TRUE(drop.CreateList(kFolder).Ok());
    EXPECT_TRUE(drop.IsEmpty());
    ASSERT_TRUE(drop.CreateList("\\tolvane\\local\\nobody").Ok());
    // Starting at 9 shows that GetStat really writes the zeros and does not just leave its
    // arguments alone.
    uint32_t count = 9, total = 9;
    drop.GetStat(count, total);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(total, 0u);
}

// Numbers follow the time in the spool name, whatever the order the folder lists in and
// whatever the thread part says; other names and other files stay out or go last.
TEST_F(MaildropTest, ListsMessageFilesInArrivalOrder) {
    WriteMessage("0000000a-20260301-120000-500.txt", "ccc");
    WriteMessage("ffffffff-20260301-115959-999.txt", "bb");
    WriteMessage("00000001-20250101-000000-000.txt", "a");
    WriteMessage("00000002-20260301-120000-500.txt", "dddd");  // same time: by name
    WriteMessage("zz-handmade.txt", "eeeee");
    WriteMessage("notes.eml", "not a message");
    // A folder whose name ends like a message file must not be listed.
    std::filesystem::create_directories(Mailbox("x.txt"));

    Maildrop drop;
    ASSERT_TRUE(drop.CreateList(kFolder).Ok());
    // The 2025 file comes first and 11:59:59.999 precedes 12:00:00.500, although its thread part
    // is the highest. The two files of equal time fall back to their names, so 00000002 goes
    // before 0000000a. The name without a time comes last. The sizes add up to 1 + 2 + 4 + 3 + 5 =
    // 15.
    std::vector<Listed> want = {
        {"1", 1, "00000001-20250101-000000-000.txt"},
        {"2", 2, "ffffffff-20260301-115959-999.txt"},
        {"3", 4, "00000002-20260301-120000-500.txt"},
        {"4", 3, "0000000a-20260301-120000-500.txt"},
        {"5", 5, "zz-handmade.txt"},
    };
    EXPECT_EQ(Entries(drop), want);
    uint32_t count = 0, total = 0;
    drop.GetStat(count, total);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(total, 15u);
}

TEST_F(MaildropTest, DeleMarksOnceAndCommitDeletesOnlyMarkedFiles) {
    WriteMessage("00000001-20260101-000000-001.txt", "one\r\n");
    WriteMessage("00000001-20260101-000000-002.txt", "two two\r\n");
    WriteMessage("00000001-20260101-000000-003.txt", "three\r\n");
    Maildrop drop;
    ASSERT_TRUE(drop.CreateList(kFolder).Ok());

    struct Case {
        const char* number;
        bool want;
    } cases[] = {{"2", true},  {"2", false}, {"02", false}, {"4", false},
                 {"0", false}, {"X", false}, {"", false}};
    // The cases run in order on one maildrop: the first "2" sets the mark, so the second finds the
    // message already marked. "02" has the right value but the wrong text, and "4" lies just past
    // the three messages.
    for (const Case& c : cases) {
        EXPECT_EQ(drop.Dele(c.number), c.want) << "Dele(\"" << c.number << "\")";
    }
    uint32_t count = 0, total = 0;
    drop.GetStat(count, total);
    EXPECT_EQ(count, 2u);
    // The marked message's 9 bytes no longer count, which leaves 5 + 7.
    EXPECT_EQ(total, 12u);
    EXPECT_EQ(drop.FindMessage("2"), nullptr);
    ASSERT_NE(drop.FindMessage("3"), nullptr);
    EXPECT_EQ(Maildrop::SizeOf(drop.FindMessage("3")), 7u);

    // Messages keep their numbers while others are marked, so "1" still names the first file after
    // "2" was marked.
    ASSERT_TRUE(drop.Dele("1"));
    EXPECT_TRUE(drop.Commit().Ok());
    EXPECT_FALSE(std::filesystem::exists(Mailbox("00000001-20260101-000000-001.txt")));
    EXPECT_FALSE(std::filesystem::exists(Mailbox("00000001-20260101-000000-002.txt")));
    EXPECT_TRUE(std::filesystem::exists(Mailbox("00000001-20260101-000000-003.txt")));
}

// Ten and more messages: marking "1" must not touch "10" or "11", and a marked "12"
// ("X2") must not be found as "2".
TEST_F(MaildropTest, MarksDoNotBleedIntoOtherNumbers) {
    for (int i = 1; i <= 12; ++i) {
        char name[40];
        std::snprintf(name, sizeof name, "00000001-20260101-000000-%03d.txt", i);
        // Message i is i bytes long, so a size tells which message was found.
        WriteMessage(name, std::string(i, 'm'));
    }
    Maildrop drop;
    ASSERT_TRUE(drop.CreateList(kFolder).Ok());
    ASSERT_TRUE(drop.Dele("1"));
    ASSERT_TRUE(drop.Dele("12"));
    EXPECT_NE(drop.FindMessage("10"), nullptr);
    EXPECT_NE(drop.FindMessage("11"), nullptr);
    ASSERT_NE(drop.FindMessage("2"), nullptr);
    EXPECT_EQ(Maildrop::SizeOf(drop.FindMessage("2")), 2u);
    EXPECT_TRUE(drop.Dele("2"));
    EXPECT_FALSE(drop.Dele("2"));
    EXPECT_EQ(drop.FindMessage("12"), nullptr);

    // Only a key's exact text names a message.
    for (const char* text : {"0", "03", "+3", "3 ", " 3", "3x", "13", "", "X2", "4294967299"}) {
        // 4294967299 is 2^32 + 3, which would wrap to the existing message 3 if the text were read
        // into 32 bits. "X2" is the text a marked "12" holds from its second character on.
        EXPECT_EQ(drop.FindMessage(text), nullptr) << '"' << text << '"';
        EXPECT_FALSE(drop.Dele(text)) << '"' << text << '"';
    }
    EXPECT_EQ(drop.FindMessage(nullptr), nullptr);
    uint32_t count = 0, total = 0;
    drop.GetStat(count, total);
    EXPECT_EQ(count, 9u);
    // The sizes 1 to 12 sum to 78; without the three marked messages, nine remain with 63 bytes.
    EXPECT_EQ(total, 78u - 1 - 2 - 12);
}

// A marked file that stays must not be reported as deleted; one already gone is deleted.
TEST_F(MaildropTest, CommitReportsAMarkedFileThatStays) {
    WriteMessage("00000001-20260101-000000-001.txt", "one\r\n");
    WriteMessage("00000001-20260101-000000-002.txt", "two\r\n");
    WriteMessage("00000001-20260101-000000-003.txt", "three\r\n");
    Maildrop drop;
    ASSERT_TRUE(drop.CreateList(kFolder).Ok());
    for (const char* n : {"1", "2", "3"}) ASSERT_TRUE(drop.Dele(n));
    std::filesystem::remove(Mailbox("00000001-20260101-000000-001.txt"));
    // Something that cannot be deleted as a file stands under the second name.
    std::filesystem::remove(Mailbox("00000001-20260101-000000-002.txt"));
    std::filesystem::create_directory(Mailbox("00000001-20260101-000000-002.txt"));
    // One file that stays makes the whole result a failure, yet the third file, listed after it,
    // is still deleted. The marks outlast the failure, so Commit can be called again once the
    // obstacle is gone.
    EXPECT_FALSE(drop.Commit().Ok());
    EXPECT_TRUE(std::filesystem::exists(Mailbox("00000001-20260101-000000-002.txt")));
    EXPECT_FALSE(std::filesystem::exists(Mailbox("00000001-20260101-000000-003.txt")));
    std::filesystem::remove(Mailbox("00000001-20260101-000000-002.txt"));
    EXPECT_TRUE(drop.Commit().Ok());  // gone now: counted as deleted
    EXPECT_FALSE(std::filesystem::exists(Mailbox("00000001-20260101-000000-002.txt")));
}

TEST_F(MaildropTest, RebuildDropsMarksAndSeesNewMail) {
    WriteMessage("00000001-20260101-000000-001.txt", "one\r\n");
    Maildrop drop;
    // Rebuild works on the folder given to an earlier CreateList, so it fails before there was
    // one.
    EXPECT_FALSE(drop.Rebuild().Ok());  // nothing listed yet
    ASSERT_TRUE(drop.CreateList(kFolder).Ok());
    ASSERT_TRUE(drop.Dele("1"));
    WriteMessage("00000001-20250101-000000-000.txt", "older\r\n");
    // Numbers hold only until the next listing: the older mail now takes "1", and the message
    // marked under that number becomes "2".
    ASSERT_TRUE(drop.Rebuild().Ok());
    std::vector<Listed> want = {
        {"1", 7, "00000001-20250101-000000-000.txt"},
        {"2", 5, "00000001-20260101-000000-001.txt"},
    };
    EXPECT_EQ(Entries(drop), want);
    // With no marks left, Commit succeeds and deletes nothing. A mark carried over would have cost
    // one of the two files.
    EXPECT_TRUE(drop.Commit().Ok());
    EXPECT_TRUE(std::filesystem::exists(Mailbox("00000001-20260101-000000-001.txt")));
}

TEST_F(MaildropTest, RefusesAFolderItCannotList) {
    WriteMessage("00000001-20260101-000000-001.txt", "one\r\n");
    Maildrop drop;
    ASSERT_TRUE(drop.CreateList(kFolder).Ok());
    // A refused folder also clears the list made before it, so no entries of the previous folder
    // remain.
    EXPECT_FALSE(drop.CreateList(nullptr).Ok());
    EXPECT_TRUE(drop.IsEmpty());
    EXPECT_FALSE(drop.CreateList("\\tolvane\\..\\..").Ok());  // leaves the root
}

}  // namespace
