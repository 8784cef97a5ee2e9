/*
 * Exercises listing, opening, deleting, moving and copying of files below a temporary device root.
 * Tests prepare files through the fixture's host-side helpers, call the platform functions with
 * device paths, then look at the result from the host side again, so that a fault in the platform
 * layer cannot hide itself. Failing calls are mostly checked by errno as well, which is cleared
 * just before the call so that an older value cannot pass for the expected one. The copy tests
 * also look for leftover temporary files.
 */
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

// Offers two views of a folder: AllHostNames reads it directly and sees temporary names, while
// Listed shows what ListFolder lets through. Both sort, since directory order is unspecified.
class FilesTest : public TempDeviceRoot {
  protected:
    // Every name in a host folder, hidden ones included.
    std::vector<std::string> AllHostNames(const std::string& relative) const {
        std::vector<std::string> names;
        DIR* dir = opendir(Host(relative).c_str());
        // A folder that cannot be opened looks the same as an empty one, so callers compare with a
        // list of names they expect to be there.
        if (dir == nullptr) return names;
        while (struct dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
        std::sort(names.begin(), names.end());
        return names;
    }

    // A failed listing is recorded as a test failure but does not stop the test; the names
    // gathered so far are still returned.
    std::vector<std::string> Listed(const char* folder) const {
        std::vector<platform::FolderEntry> entries;
        EXPECT_TRUE(platform::ListFolder(folder, entries)) << folder;
        std::vector<std::string> names;
        for (const auto& entry : entries) names.push_back(entry.name);
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Of the five files only ".~1-2-3.tmp" must be missing from the list; "x.lock" is an ordinary name
// here. The expected order is by bytes, which puts "A.TXT" before "b.txt".
TEST_F(FilesTest, ListFolderHidesTemporaryNames) {
    for (const char* name : {"A.TXT", "b.txt", "noext", "x.lock", ".~1-2-3.tmp"}) {
        WriteHost(std::string("box/") + name, "12345");
    }
    MakeFolder("box/sub");
    const std::vector<std::string> all = {"A.TXT", "b.txt", "noext", "sub", "x.lock"};
    // The same folder in three spellings: a device path, one with slashes and a trailing
    // separator, and a host path already below the root.
    EXPECT_EQ(Listed("\\box"), all);
    EXPECT_EQ(Listed("/box/"), all);
    EXPECT_EQ(Listed(Host("box").c_str()), all);

    std::vector<platform::FolderEntry> entries;
    ASSERT_TRUE(platform::ListFolder("\\box", entries));
    for (const platform::FolderEntry& entry : entries) {
        EXPECT_EQ(entry.isFolder, entry.name == "sub") << entry.name;
        if (!entry.isFolder) {
            EXPECT_EQ(entry.size, 5u) << entry.name;
        }
    }
    errno = 0;
    EXPECT_FALSE(platform::ListFolder("\\nobox", entries));
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_FALSE(platform::ListFolder("\\Box", entries));  // names are looked up as given
    EXPECT_EQ(errno, ENOENT);
}

// The suffix alone does not count as a match: something must stand before it, so ".lock" does not
// end with ".lock".
TEST(EndsWithTest, NeedsALongerNameAndExactLetters) {
    EXPECT_TRUE(platform::EndsWith("bob.lock", ".lock"));
    EXPECT_FALSE(platform::EndsWith(".lock", ".lock"));
    EXPECT_FALSE(platform::EndsWith("bob.LOCK", ".lock"));
    EXPECT_FALSE(platform::EndsWith("bob.locks", ".lock"));
}

// The cleanup rounds delete only what nobody holds locked; a plain delete is an unlink.
TEST_F(FilesTest, DeleteUnlockedSparesLockedFiles) {
    WriteHost("tmp/left.txt", "message");
    platform::File locked;
    ASSERT_TRUE(locked.Open("\\tmp\\spool.txt", platform::File::Mode::CreateNewLocked));
    platform::File open;
    ASSERT_TRUE(open.Open("\\tmp\\left.txt", platform::File::Mode::ReadExisting));

    errno = 0;
    EXPECT_FALSE(platform::DeleteUnlocked("\\tmp\\spool.txt"));
    EXPECT_EQ(errno, EBUSY);
    EXPECT_TRUE(ExistsHost("tmp/spool.txt"));
    EXPECT_TRUE(platform::DeleteUnlocked("\\tmp\\left.txt"));  // open, but not locked
    EXPECT_FALSE(ExistsHost("tmp/left.txt"));
    // If the move let go of the lock, the DeleteUnlocked that follows would succeed and remove the
    // spool file.
    platform::File moved(std::move(locked));  // the lock moves with the object
    EXPECT_FALSE(platform::DeleteUnlocked("\\tmp\\spool.txt"));
    // Closing releases the lock, which is why the same delete now goes through.
    EXPECT_TRUE(moved.Close());
    EXPECT_TRUE(platform::DeleteUnlocked("\\tmp\\spool.txt"));
    EXPECT_FALSE(ExistsHost("tmp/spool.txt"));

    errno = 0;
    // CreateFolder comes first in the condition so that there is a folder to refuse. The errno
    // check below shows that the refusal came from the delete and not from a failed creation.
    EXPECT_FALSE(platform::CreateFolder("\\tmp\\sub") && platform::DeleteUnlocked("\\tmp\\sub"));
    EXPECT_EQ(errno, EISDIR);
    WriteHost("tmp/held.txt", "x");
    platform::File held;
    ASSERT_TRUE(held.Open("\\tmp\\held.txt", platform::File::Mode::ReadExisting));
    // An open reader does not prevent the delete; the name goes at once, so the second call finds
    // nothing and reports ENOENT.
    EXPECT_TRUE(platform::DeleteFile("\\tmp\\held.txt"));
    errno = 0;
    EXPECT_FALSE(platform::DeleteFile("\\tmp\\held.txt"));
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_FALSE(platform::DeleteFile("\\tmp"));
    EXPECT_EQ(errno, EISDIR);
}

// One File object goes through all the modes in turn, so the steps depend on each other: the file
// made by CreateNew is the one that is later refused, appended to, read and emptied.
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
    EXPECT_FALSE(file.Open("\\d\\a.txt", platform::File::Mode::CreateNew));
    EXPECT_EQ(errno, EEXIST);

    ASSERT_TRUE(file.Open("\\d\\a.txt", platform::File::Mode::AppendAlways));
    ASSERT_TRUE(file.WriteAll(" world", 6));
    // 5 bytes of "hello" and 6 of " world": appending kept what was there.
    EXPECT_EQ(file.Size(), 11);
    ASSERT_TRUE(
        file.Open("\\d\\a.txt", platform::File::Mode::ReadExisting));  // reopening closes first
    // Zeroed so that the 5 bytes read into it are followed by a terminator and can be compared as
    // a string.
    char buffer[16] = {};
    ASSERT_TRUE(file.SeekTo(6));
    EXPECT_EQ(file.Read(buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer), "world");
    EXPECT_EQ(file.Read(buffer, sizeof buffer), 0);
    // From the end at 11 back to 6, where 3 of the remaining 5 bytes are asked for and delivered.
    ASSERT_TRUE(file.SeekRelative(-5));
    EXPECT_EQ(file.Read(buffer, 3), 3);

    ASSERT_TRUE(file.Open("\\d\\a.txt", platform::File::Mode::CreateAlways));
    EXPECT_EQ(file.Size(), 0);

    errno = 0;
    EXPECT_FALSE(file.Open("\\d", platform::File::Mode::ReadExisting));
    EXPECT_EQ(errno, EISDIR);
    // The object still held a.txt before this call, so a failed Open also leaves the earlier file
    // closed.
    EXPECT_FALSE(file.IsOpen());
}

// A refused move must leave both files as they were, source included, so the caller can try
// another name without losing the message.
TEST_F(FilesTest, MoveNeverReplacesAnExistingFile) {
    WriteHost("q/from.txt", "new");
    WriteHost("q/taken.txt", "old");

    errno = 0;
    EXPECT_FALSE(platform::MoveFileNoReplace("\\q\\from.txt", "\\q\\taken.txt"));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadHost("q/from.txt"), "new");
    EXPECT_EQ(ReadHost("q/taken.txt"), "old");

    EXPECT_TRUE(platform::MoveFileNoReplace("\\q\\from.txt", "\\q\\moved.txt"));
    EXPECT_FALSE(ExistsHost("q/from.txt"));
    EXPECT_EQ(ReadHost("q/moved.txt"), "new");
    // The source name went away with the successful move, so there is nothing left to move.
    EXPECT_FALSE(platform::MoveFileNoReplace("\\q\\from.txt", "\\q\\again.txt"));
}

// Because 7 and 256 share no factor, the content runs through all 256 byte values, NUL and line
// ends included, so a copy that treats the data as text would differ.
TEST_F(FilesTest, CopyAppearsWholeAndNeverReplaces) {
    std::string content;
    for (int i = 0; i < 200000; ++i)
        content += static_cast<char>(i * 7 % 256);  // past any one buffer
    WriteHost("tmp/msg.txt", content);
    MakeFolder("box");
    // A time far in the past, so that a copy stamped with the current time cannot be mistaken for
    // one that took over the source's time.
    ASSERT_TRUE(platform::SetLastWriteTime("\\tmp\\msg.txt", 1000000000));

    platform::File held;  // delivery copies the spool file while the session holds it
    ASSERT_TRUE(held.Open("\\tmp\\msg.txt", platform::File::Mode::ReadWriteExisting));
    ASSERT_TRUE(platform::CopyFileWhole("\\tmp\\msg.txt", "\\box\\msg.txt"));
    EXPECT_EQ(ReadHost("box/msg.txt"), content);
    int64_t written = 0;
    ASSERT_TRUE(platform::GetLastWriteTime("\\box\\msg.txt", written));
    EXPECT_EQ(written, 1000000000);

    WriteHost("tmp/other.txt", "other");
    errno = 0;
    EXPECT_FALSE(platform::CopyFileWhole("\\tmp\\other.txt", "\\box\\msg.txt"));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadHost("box/msg.txt"), content);

    // Three ways to fail: no source, a folder as source, and no destination folder.
    EXPECT_FALSE(platform::CopyFileWhole("\\tmp\\missing.txt", "\\box\\x.txt"));
    EXPECT_FALSE(platform::CopyFileWhole("\\tmp", "\\box\\y.txt"));
    EXPECT_FALSE(platform::CopyFileWhole("\\tmp\\other.txt", "\\nobox\\z.txt"));
    // Read from the host because ListFolder hides temporary names and would not show one left
    // behind.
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
    // Covers both limits: offset 0 puts the text before the first byte, and 150000, exactly the
    // file's size, puts it after the last one. One more, as in the case below, is refused.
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
    // Neither "short" nor a temporary file may remain from the failed copy.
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
        // Each range is a start and a length in the source, so R{20, 5} leaves out bytes 20 to 24
        // and copying goes on at 25.
        std::vector<R> skipped;
        std::string expected;  // "" : the copy fails with EIO
    };
    const std::string ins = "A-R: x\r\n";
    // Offsets count source bytes, whatever was skipped before them: "after" drops the first 100
    // bytes and still inserts at source byte 149000. In "two" the second range ends at 70000 +
    // 65536 = 135536. Inserting where a range starts is allowed, but 22 lies inside 20 to 24 and
    // fails. Ranges must be ascending, must not overlap and must end within the file: 149990 + 10
    // just fits, 149995 + 10 does not.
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
    // Only the four good cases leave a file; the refused ones leave neither their target nor a
    // temporary.
    EXPECT_EQ(AllHostNames("box"), (std::vector<std::string>{"after", "at-range", "tail", "two"}));
}

// The predicates answer plain false for a name in another letter case, a missing file and a path
// with ".." in it, so a caller cannot tell these apart.
TEST_F(FilesTest, PredicatesFoldersAndWriteTimes) {
    WriteHost("t/file", "x");
    struct Case {
        const char* path;
        bool exists, folder, file;
    } cases[] = {
        {"\\t\\file", true, false, true},   {"\\t", true, true, false},
        {"\\T\\FILE", false, false, false},  // looked up as written
        {"\\t\\none", false, false, false}, {"\\t\\..\\..", false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::Exists(c.path), c.exists) << c.path;
        EXPECT_EQ(platform::IsFolder(c.path), c.folder) << c.path;
        EXPECT_EQ(platform::IsFile(c.path), c.file) << c.path;
    }

    EXPECT_TRUE(platform::CreateFolder("\\t\\new"));
    EXPECT_TRUE(platform::CreateFolder("\\t\\new"));  // exists already: still true
    // An existing folder counts as success, but a file of that name does not, so true means that a
    // folder is there.
    EXPECT_FALSE(platform::CreateFolder("\\t\\file"));
    EXPECT_FALSE(platform::CreateFolder("\\t\\a\\b"));  // parent missing
    EXPECT_TRUE(platform::SyncFolder("\\t\\new\\"));

    int64_t seconds = 0;
    EXPECT_TRUE(platform::SetLastWriteTime("\\t\\file", 1234567890));
    EXPECT_TRUE(platform::GetLastWriteTime("\\t\\file", seconds));
    EXPECT_EQ(seconds, 1234567890);
    EXPECT_FALSE(platform::GetLastWriteTime("\\t\\none", seconds));
}

}  // namespace
