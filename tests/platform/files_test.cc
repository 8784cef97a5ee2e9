#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <dirent.h>
#include <gtest/gtest.h>

#include "platform/file.h"

#include "fixtures/temp_device_root.h"

namespace {

class FilesTest : public TempDeviceRoot {
  protected:
    // Every name in a host folder, hidden ones included.
    std::vector<std::string> AllHostNames(const std::string& relative) const {
        std::vector<std::string> names;
        DIR* dir = opendir(Host(relative).c_str());
        if (dir == nullptr) return names;
        while (struct dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
        std::sort(names.begin(), names.end());
        return names;
    }

    std::vector<std::string> Listed(const char* pattern) const {
        std::vector<platform::FolderEntry> entries;
        EXPECT_TRUE(platform::ListFolder(pattern, entries)) << pattern;
        std::vector<std::string> names;
        for (const auto& entry : entries) names.push_back(entry.name);
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST(MatchesPatternTest, WildcardsFoldAsciiLetters) {
    struct Case {
        const char* name;
        const char* pattern;
        bool want;
    } cases[] = {
        {"msg.txt", "*.txt", true},
        {"MSG.TXT", "*.txt", true},
        {"msg.txt.bak", "*.txt", false},
        {"msg.txt", "*.*", true},
        {"noext", "*.*", true},  // "*.*" is every name, with or without a dot
        {"noext", "*", true},
        {"bob.lock", "*.lock", true},
        {"bob.locks", "*.lock", false},
        {".lock", "*.lock", true},
        {"a.txt", "?.txt", true},
        {"ab.txt", "?.txt", false},
        {".txt", "?.txt", false},
        {"aXbXc", "a*b*c", true},
        {"abcbc", "a*bc", true},  // the star has to give back what it took
        {"abcbd", "a*bc", false},
        {"Readme", "readme", true},
        {"read", "readme", false},
        {"\xc4nder.txt", "\xe4nder.txt", false},  // only A-Z fold
        {"", "*", true},
        {"x", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::MatchesPattern(c.name, c.pattern), c.want)
            << "name \"" << c.name << "\" pattern \"" << c.pattern << "\"";
    }
}

TEST_F(FilesTest, ListFolderMatchesPatternsAndHidesTemporaryNames) {
    for (const char* name : {"A.TXT", "b.txt", "noext", "x.lock", "Y.LOCK", ".~1-2-3.tmp"}) {
        WriteHost(std::string("Box/") + name, "12345");
    }
    MakeFolder("Box/sub");

    struct Case {
        const char* pattern;
        std::vector<std::string> want;
    } cases[] = {
        {"\\box\\*.*", {"A.TXT", "Y.LOCK", "b.txt", "noext", "sub", "x.lock"}},
        {"\\BOX\\*.txt", {"A.TXT", "b.txt"}},
        {"/box/*.lock", {"Y.LOCK", "x.lock"}},
        {"\\box\\?.txt", {"A.TXT", "b.txt"}},
        {"\\box\\noext", {"noext"}},
        {"\\box\\*.pbs", {}},
        {"\\box\\.~*", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(Listed(c.pattern), c.want) << c.pattern;

    std::vector<platform::FolderEntry> entries;
    ASSERT_TRUE(platform::ListFolder("\\box\\a.txt", entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].size, 5u);
    EXPECT_FALSE(entries[0].isFolder);
    ASSERT_TRUE(platform::ListFolder("\\box\\sub", entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].isFolder);

    errno = 0;
    EXPECT_FALSE(platform::ListFolder("\\nobox\\*.*", entries));
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(FilesTest, DeleteRefusesFileHeldOpenUntilEveryHolderCloses) {
    WriteHost("tmp/spool.txt", "message");
    platform::File first;
    ASSERT_TRUE(first.Open("\\tmp\\SPOOL.TXT", platform::File::Mode::ReadExisting));
    platform::File second;
    ASSERT_TRUE(second.Open("\\tmp\\spool.txt", platform::File::Mode::ReadWriteExisting));
    platform::File moved(std::move(second));  // the hold moves with the object

    errno = 0;
    EXPECT_FALSE(platform::DeleteFile("\\tmp\\spool.txt"));
    EXPECT_EQ(errno, EBUSY);
    EXPECT_TRUE(first.Close());
    EXPECT_FALSE(platform::DeleteFile("\\tmp\\spool.txt"));
    EXPECT_TRUE(moved.Close());
    EXPECT_TRUE(platform::DeleteFile("\\tmp\\spool.txt"));
    EXPECT_FALSE(ExistsHost("tmp/spool.txt"));

    errno = 0;
    EXPECT_FALSE(platform::DeleteFile("\\tmp\\spool.txt"));
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_FALSE(platform::DeleteFile("\\tmp"));
    EXPECT_EQ(errno, EISDIR);
}

TEST_F(FilesTest, FileModesCreateTruncateAppendAndRefuse) {
    MakeFolder("d");
    platform::File file;
    errno = 0;
    EXPECT_FALSE(file.Open("\\d\\a.txt", platform::File::Mode::ReadExisting));
    EXPECT_EQ(errno, ENOENT);

    ASSERT_TRUE(file.Open("\\d\\a.txt", platform::File::Mode::CreateNew));
    ASSERT_TRUE(file.WriteAll("hello", 5));
    ASSERT_TRUE(file.Close());
    errno = 0;
    EXPECT_FALSE(file.Open("\\D\\A.TXT", platform::File::Mode::CreateNew));
    EXPECT_EQ(errno, EEXIST);

    ASSERT_TRUE(file.Open("\\d\\a.txt", platform::File::Mode::AppendAlways));
    ASSERT_TRUE(file.WriteAll(" world", 6));
    EXPECT_EQ(file.Size(), 11);
    ASSERT_TRUE(
        file.Open("\\d\\a.txt", platform::File::Mode::ReadExisting));  // reopening closes first
    char buffer[16] = {};
    ASSERT_TRUE(file.SeekTo(6));
    EXPECT_EQ(file.Read(buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer), "world");
    EXPECT_EQ(file.Read(buffer, sizeof buffer), 0);
    ASSERT_TRUE(file.SeekRelative(-5));
    EXPECT_EQ(file.Read(buffer, 3), 3);

    ASSERT_TRUE(file.Open("\\d\\a.txt", platform::File::Mode::CreateAlways));
    EXPECT_EQ(file.Size(), 0);
    EXPECT_FALSE(platform::DeleteFile("\\d\\a.txt"));  // held by the open file

    errno = 0;
    EXPECT_FALSE(file.Open("\\d", platform::File::Mode::ReadExisting));
    EXPECT_EQ(errno, EISDIR);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_TRUE(platform::DeleteFile("\\d\\a.txt"));  // the failed open released the hold
}

TEST_F(FilesTest, MoveNeverReplacesAnExistingFile) {
    WriteHost("q/from.txt", "new");
    WriteHost("q/Taken.txt", "old");

    errno = 0;
    EXPECT_FALSE(
        platform::MoveFileNoReplace("\\q\\from.txt", "\\q\\taken.txt"));  // same name, other case
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadHost("q/from.txt"), "new");
    EXPECT_EQ(ReadHost("q/Taken.txt"), "old");

    EXPECT_TRUE(platform::MoveFileNoReplace("\\q\\FROM.txt", "\\q\\moved.txt"));
    EXPECT_FALSE(ExistsHost("q/from.txt"));
    EXPECT_EQ(ReadHost("q/moved.txt"), "new");
    EXPECT_FALSE(platform::MoveFileNoReplace("\\q\\from.txt", "\\q\\again.txt"));
}

TEST_F(FilesTest, CopyAppearsWholeAndNeverReplaces) {
    std::string content;
    for (int i = 0; i < 200000; ++i)
        content += static_cast<char>(i * 7 % 256);  // past any one buffer
    WriteHost("tmp/msg.txt", content);
    MakeFolder("box");
    ASSERT_TRUE(platform::SetLastWriteTime("\\tmp\\msg.txt", 1000000000));

    platform::File held;  // delivery copies the spool file while the session holds it
    ASSERT_TRUE(held.Open("\\tmp\\msg.txt", platform::File::Mode::ReadWriteExisting));
    ASSERT_TRUE(platform::CopyFileWhole("\\tmp\\msg.txt", "\\BOX\\msg.txt"));
    EXPECT_EQ(ReadHost("box/msg.txt"), content);
    int64_t written = 0;
    ASSERT_TRUE(platform::GetLastWriteTime("\\box\\msg.txt", written));
    EXPECT_EQ(written, 1000000000);

    WriteHost("tmp/other.txt", "other");
    errno = 0;
    EXPECT_FALSE(platform::CopyFileWhole("\\tmp\\other.txt", "\\box\\MSG.TXT"));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadHost("box/msg.txt"), content);

    EXPECT_FALSE(platform::CopyFileWhole("\\tmp\\missing.txt", "\\box\\x.txt"));
    EXPECT_FALSE(platform::CopyFileWhole("\\tmp", "\\box\\y.txt"));
    EXPECT_FALSE(platform::CopyFileWhole("\\tmp\\other.txt", "\\nobox\\z.txt"));
    EXPECT_EQ(AllHostNames("box"), std::vector<std::string>{"msg.txt"});  // no temporary left
}

// The DKIM fields of a message signed at intake go in below its trace lines as delivery
// copies it; the spool file stays as it is.
TEST_F(FilesTest, CopyWithInsertion) {
    std::string content;
    for (int i = 0; i < 150000; ++i) content += static_cast<char>('a' + i % 26);
    WriteHost("tmp/msg.txt", content);
    MakeFolder("box");
    struct Case {
        uint64_t offset;
        const char* name;
    };
    for (const Case& c : {Case{0, "first"}, Case{70000, "middle"}, Case{150000, "end"}}) {
        const platform::CopyInsertion insertion{c.offset, "DKIM-Signature: x\r\n"};
        const std::string to = std::string("\\box\\") + c.name;
        ASSERT_TRUE(platform::CopyFileWhole("\\tmp\\msg.txt", to.c_str(), &insertion)) << c.name;
        EXPECT_EQ(ReadHost(std::string("box/") + c.name),
                  content.substr(0, c.offset) + "DKIM-Signature: x\r\n" + content.substr(c.offset))
            << c.name;
    }
    EXPECT_EQ(ReadHost("tmp/msg.txt"), content);

    // A source shorter than the offset is no copy at all.
    const platform::CopyInsertion beyond{150001, "x"};
    errno = 0;
    EXPECT_FALSE(platform::CopyFileWhole("\\tmp\\msg.txt", "\\box\\short", &beyond));
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(AllHostNames("box"), (std::vector<std::string>{"end", "first", "middle"}));
}

// A checked message gets its verdict below the first line and loses the fields that forge
// one, as delivery copies it.
TEST_F(FilesTest, CopyWithInsertionAndSkippedRanges) {
    std::string content;
    for (int i = 0; i < 150000; ++i) content += static_cast<char>('a' + i % 26);
    WriteHost("tmp/msg.txt", content);
    MakeFolder("box");
    using R = platform::CopyRange;
    struct Case {
        const char* name;
        uint64_t offset;
        std::vector<R> skipped;
        std::string expected;  // "" : the copy fails with EIO
    };
    const std::string ins = "A-R: x\r\n";
    const Case cases[] = {
        {"two",
         10,
         {R{20, 5}, R{70000, 65536}},
         content.substr(0, 10) + ins + content.substr(10, 10) + content.substr(25, 69975) +
             content.substr(135536)},
        {"at-range", 20, {R{20, 5}}, content.substr(0, 20) + ins + content.substr(25)},
        {"tail", 0, {R{149990, 10}}, ins + content.substr(0, 149990)},
        {"after", 149000, {R{0, 100}}, content.substr(100, 148900) + ins + content.substr(149000)},
        {"inside", 22, {R{20, 5}}, ""},
        {"unordered", 0, {R{50, 5}, R{10, 5}}, ""},
        {"overlap", 0, {R{10, 10}, R{15, 5}}, ""},
        {"beyond", 0, {R{149995, 10}}, ""},
    };
    for (const Case& c : cases) {
        const platform::CopyInsertion insertion{c.offset, ins, c.skipped};
        const std::string to = std::string("\\box\\") + c.name;
        errno = 0;
        const bool copied = platform::CopyFileWhole("\\tmp\\msg.txt", to.c_str(), &insertion);
        if (c.expected.empty()) {
            EXPECT_FALSE(copied) << c.name;
            EXPECT_EQ(errno, EIO) << c.name;
            continue;
        }
        ASSERT_TRUE(copied) << c.name;
        EXPECT_EQ(ReadHost(std::string("box/") + c.name), c.expected) << c.name;
    }
    EXPECT_EQ(AllHostNames("box"), (std::vector<std::string>{"after", "at-range", "tail", "two"}));
}

TEST_F(FilesTest, AttributesFoldersAndWriteTimes) {
    WriteHost("t/file", "x");
    EXPECT_EQ(platform::GetAttributes("\\T\\FILE"), platform::kAttributeNormal);
    EXPECT_EQ(platform::GetAttributes("\\t"), platform::kAttributeFolder);
    EXPECT_EQ(platform::GetAttributes("\\t\\none"), platform::kAttributeMissing);
    EXPECT_EQ(platform::GetAttributes("\\t\\..\\.."), platform::kAttributeMissing);

    EXPECT_TRUE(platform::CreateFolder("\\t\\new"));
    EXPECT_TRUE(platform::CreateFolder("\\T\\NEW"));  // exists already: still true
    EXPECT_FALSE(platform::CreateFolder("\\t\\file"));
    EXPECT_FALSE(platform::CreateFolder("\\t\\a\\b"));  // parent missing
    EXPECT_TRUE(platform::SyncFolder("\\t\\new\\"));

    int64_t seconds = 0;
    EXPECT_TRUE(platform::SetLastWriteTime("\\t\\file", 1234567890));
    EXPECT_TRUE(platform::GetLastWriteTime("\\t\\FILE", seconds));
    EXPECT_EQ(seconds, 1234567890);
    EXPECT_FALSE(platform::GetLastWriteTime("\\t\\none", seconds));
}

}  // namespace
