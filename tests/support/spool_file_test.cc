// Spool file names, writing, and the file's life: unique names within a run, no left-over
// file ever replaced, deletion with the object.
#include "server/support/spool_file.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/device_root.h"
#include "platform/files.h"

#include "fixtures/temp_device_root.h"

namespace {

using SpoolFileTest = TempServerRoot;

// The host-relative form of a system name "\tolvane\tmp\x.txt".
std::string Relative(const std::string& systemName) {
    std::string relative = systemName.substr(1);
    for (char& c : relative) {
        if (c == '\\') c = '/';
    }
    return relative;
}

TEST(SpoolFileName, ComposedFromThreadDateAndMillisecond) {
    platform::LocalTime t;
    t.year = 2024;
    t.month = 3;
    t.day = 3;
    t.hour = 14;
    t.minute = 5;
    t.second = 9;
    t.millisecond = 7;
    EXPECT_EQ(SpoolFile::ComposeName("\\tolvane\\tmp\\", 0x1A2B, t),
              "\\tolvane\\tmp\\00001a2b-20240303-140509-007.txt");
    // The file part is always 32 characters.
    EXPECT_EQ(SpoolFile::ComposeName("/", 0xFFFFFFFF, t).size(), 1 + SpoolFile::kFilePartLength);
}

TEST_F(SpoolFileTest, ThousandFilesOnOneThreadGetDistinctNames) {
    SpoolFile spool;
    std::set<std::string> names;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(spool.CreateUnique("\\tolvane\\tmp\\").Ok()) << "file " << i;
        names.insert(spool.Name());
    }
    EXPECT_EQ(names.size(), 1000u);
    // Creating again removed each earlier file: only the last one is left.
    std::vector<platform::FolderEntry> entries;
    ASSERT_TRUE(platform::ListFolder("\\tolvane\\tmp\\", entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ("\\tolvane\\tmp\\" + entries[0].name, *names.rbegin());
}

TEST_F(SpoolFileTest, LeftOverFileOfTheSameNameIsNeverReplaced) {
    // Occupy the names of this thread for the next half second with old messages.
    const uint32_t thread = platform::CurrentThreadId();
    const int64_t start = platform::UnixMilliseconds();
    std::vector<std::string> occupied;
    for (int64_t ms = start; ms < start + 500; ++ms) {
        platform::LocalTime t = platform::LocalTimeOf(ms / 1000);
        t.millisecond = static_cast<int>(ms % 1000);
        const std::string name = SpoolFile::ComposeName("\\tolvane\\tmp\\", thread, t);
        WriteHost(Relative(name), "old message");
        occupied.push_back(name);
    }

    SpoolFile spool;
    ASSERT_TRUE(spool.CreateUnique("\\tolvane\\tmp\\").Ok());
    EXPECT_EQ(spool.WriteLine("new"), 5u);
    for (const std::string& name : occupied) {
        ASSERT_EQ(ReadHost(Relative(name)), "old message") << name;
        ASSERT_NE(name, spool.Name());
    }
    spool.Remove();
    for (const std::string& name : occupied) ASSERT_TRUE(ExistsHost(Relative(name))) << name;
}

TEST_F(SpoolFileTest, WritesBytesAndLineEnds) {
    SpoolFile spool;
    EXPECT_EQ(spool.Write("before create"), 0u);
    ASSERT_TRUE(spool.CreateUnique("\\tolvane\\tmp\\").Ok());
    struct Step {
        const char* name;
        size_t (SpoolFile::*write)(const char*);
        const char* text;
        size_t want;
    };
    const Step steps[] = {
        {"empty text writes nothing", &SpoolFile::Write, "", 0},
        {"null text", &SpoolFile::Write, nullptr, 0},
        {"text", &SpoolFile::Write, "Received: x", 11},
        {"line", &SpoolFile::WriteLine, "abc", 5},
        {"empty line is CR LF", &SpoolFile::WriteLine, "", 2},
        {"null line", &SpoolFile::WriteLine, nullptr, 0},
    };
    for (const Step& s : steps) EXPECT_EQ((spool.*s.write)(s.text), s.want) << s.name;
    EXPECT_EQ(spool.Size(), 18u);
    ASSERT_TRUE(spool.Flush().Ok());
    EXPECT_EQ(ReadHost(Relative(spool.Name())), "Received: xabc\r\n\r\n");

    // Lines past the gathering buffer's size reach the file whole and in order.
    std::string expected = "Received: xabc\r\n\r\n";
    const std::string line(997, 'a');
    for (int i = 0; i < 200; ++i) {
        const std::string numbered = std::to_string(i) + line;
        ASSERT_EQ(spool.WriteLine(numbered.c_str()), numbered.size() + 2);
        expected += numbered + "\r\n";
    }
    EXPECT_EQ(spool.Size(), expected.size());
    spool.Close();
    EXPECT_EQ(ReadHost(Relative(spool.Name())), expected);

    // A closed file takes no more writes and reports size 0; the name and file stay.
    EXPECT_EQ(spool.Write("late"), 0u);
    EXPECT_EQ(spool.WriteLine("late"), 0u);
    EXPECT_EQ(spool.Size(), 0u);
    EXPECT_TRUE(ExistsHost(Relative(spool.Name())));
}

TEST_F(SpoolFileTest, FileIsDeletedByRemoveByCreateAgainAndByTheDestructor) {
    std::string first, second;
    {
        SpoolFile spool;
        ASSERT_TRUE(spool.CreateUnique("\\tolvane\\tmp\\").Ok());
        first = spool.Name();
        ASSERT_TRUE(spool.CreateUnique("\\tolvane\\tmp\\").Ok());
        second = spool.Name();
        EXPECT_FALSE(ExistsHost(Relative(first)));
        EXPECT_TRUE(ExistsHost(Relative(second)));
    }
    EXPECT_FALSE(ExistsHost(Relative(second)));

    SpoolFile spool;
    ASSERT_TRUE(spool.CreateUnique("\\tolvane\\tmp\\").Ok());
    const std::string third = spool.Name();
    spool.Remove();
    EXPECT_FALSE(ExistsHost(Relative(third)));
    EXPECT_STREQ(spool.Name(), "");
    EXPECT_FALSE(spool.IsOpen());
}

TEST_F(SpoolFileTest, FolderLimits) {
    // A TMPDIR far longer than 31 characters works while the name fits in 259.
    const std::string longFolder = std::string(200, 'd');
    std::filesystem::create_directory(Host(longFolder));
    const std::string longFolderSystem = "\\" + longFolder + "\\";
    SpoolFile spool;
    ASSERT_TRUE(spool.CreateUnique(longFolderSystem.c_str()).Ok());
    EXPECT_EQ(std::string(spool.Name()).size(),
              longFolderSystem.size() + SpoolFile::kFilePartLength);

    struct Case {
        const char* name;
        std::string folder;
        // Why, as the bounce and the log give it; a missing folder is the admin's to mend.
        const char* reason;
        bool temporary;
    };
    const Case refused[] = {
        {"folder leaving the root", "\\tolvane\\..\\..\\", "path not usable", false},
        {"missing folder", "\\tolvane\\nowhere\\", "No such file or directory", true},
    };
    for (const Case& c : refused) {
        SpoolFile failing;
        const Outcome created = failing.CreateUnique(c.folder.c_str());
        EXPECT_FALSE(created.Ok()) << c.name;
        EXPECT_EQ(created.Reason(), c.reason) << c.name;
        EXPECT_EQ(created.IsTemporary(), c.temporary) << c.name;
        EXPECT_FALSE(failing.IsOpen()) << c.name;
        EXPECT_STREQ(failing.Name(), "") << c.name;
    }
    SpoolFile nullFolder;
    EXPECT_FALSE(nullFolder.CreateUnique(nullptr).Ok());
}

}  // namespace
