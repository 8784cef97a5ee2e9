/*
 * Checks how the settings file is read and how changed values are written back into it. Loading
 * starts from defaults, which lines of the file override, and the typed getters bring unusable
 * values into range. Saving edits the text in place, so the tests compare the file byte for byte
 * and then load it again with a fresh ViewerSettings to see that both sides agree. Each case works
 * in its own temporary folder.
 */
#include "viewer/viewer_settings.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "viewer_test_support.h"

namespace {

using viewer_test::Exists;
using viewer_test::ReadWhole;
using viewer_test::TempFolder;
using viewer_test::WriteWhole;

// Walks the table from First through Next until null, so the result also shows the order of the
// entries, not just their values.
std::vector<std::pair<std::string, std::string>> Entries(const ViewerSettings& settings) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const char* e = settings.First(); e != nullptr; e = settings.Next(e)) {
        entries.emplace_back(e, KeyValueTable::ValueOf(e));
    }
    return entries;
}

TEST(ViewerSettings, DefaultsInOrderWhenTheFileIsMissing) {
    TempFolder folder;
    ViewerSettings settings;
    // False reports the missing file; the defaults are in place all the same.
    EXPECT_FALSE(settings.LoadSettings(folder.File("tarnicconf.txt")));
    std::vector<std::pair<std::string, std::string>> want = {
        {"logfilename", "maillog.txt"},
        {"logsize", "10485760"},
        {"loggenerations", "10"},
        {"displine", "200"},
        {"port", "514"},
        {"allowfrom", "127.0.0.1"},
        {"cashsize", "4096"},
        {"listenaddress", "127.0.0.1"},
        {"level", "info"},
    };
    EXPECT_EQ(Entries(settings), want);
    EXPECT_EQ(settings.ListenPort(), 514);
    EXPECT_EQ(settings.LogFileName(), "maillog.txt");
    EXPECT_EQ(settings.LogSizeLimit(), 10485760u);
    EXPECT_EQ(settings.LogGenerations(), 10u);
    EXPECT_EQ(settings.DisplayLineLimit(), 200u);
    EXPECT_EQ(settings.AllowFrom(), "127.0.0.1");
    EXPECT_EQ(settings.ListenAddress(), "127.0.0.1");
    EXPECT_EQ(settings.Level(), 6);
}

// The level a viewer starts with, written as a number or a name.
TEST(ViewerSettings, LevelByNumberOrName) {
    // Names are matched in any case. A number above 7, an unknown name and a key without a value
    // fall back to 6, which is info.
    const std::pair<const char*, int> rows[] = {
        {"level 7\n", 7}, {"level debug\n", 7}, {"level Error\n", 3},   {"level 0\n", 0},
        {"level 8\n", 6}, {"level loud\n", 6},  {"level WARNING\n", 4}, {"level\n", 6},
    };
    for (const auto& [file, level] : rows) {
        SCOPED_TRACE(file);
        TempFolder folder;
        WriteWhole(folder.File("tarnicconf.txt"), file);
        ViewerSettings settings;
        settings.LoadSettings(folder.File("tarnicconf.txt"));
        EXPECT_EQ(settings.Level(), level);
    }
}

// Each row is one settings file and what the viewer makes of it.
TEST(ViewerSettings, FileOverridesDefaults) {
    struct Row {
        const char* name;
        std::string file;
        uint16_t port;
        std::string logFileName;
        uint32_t displayLines;
        uint32_t logSize;
        // The default lets rows that do not concern the generations leave this value out.
        unsigned generations = 10;
    };
    // 259 characters are the longest file name accepted; 260 is one too many.
    const std::string tooLong(260, 'x');
    const std::string longest(259, 'y');
    // 70000 keeps its low 16 bits, 4464. Text that is no number counts as 0, after which each
    // getter applies its own range: displine rises to 8, the generations are held between 1 and
    // 99, and logsize stays 0. A logfilename that is empty or too long gives tarn.txt, not the
    // maillog.txt used when the key is absent.
    const Row rows[] = {
        {"port in capitals", "PORT 5514\r\n", 5514, "maillog.txt", 200, 10485760},
        {"port cut to 16 bits", "port 70000\n", 70000 - 65536, "maillog.txt", 200, 10485760},
        {"logfilename alone is empty", "logfilename\r\n", 514, "tarn.txt", 200, 10485760},
        {"logfilename with blanks only", "logfilename   \r\n", 514, "tarn.txt", 200, 10485760},
        {"logfilename too long", "logfilename " + tooLong + "\n", 514, "tarn.txt", 200, 10485760},
        {"logfilename at the limit", "logfilename " + longest + "\n", 514, longest, 200, 10485760},
        {"displine below 8", "displine 3\n", 514, "maillog.txt", 8, 10485760},
        {"displine not a number", "displine many\n", 514, "maillog.txt", 8, 10485760},
        {"logsize not a number", "logsize big\n", 514, "maillog.txt", 200, 0},
        {"generations kept", "loggenerations 3\n", 514, "maillog.txt", 200, 10485760, 3},
        {"at least one generation", "loggenerations 0\n", 514, "maillog.txt", 200, 10485760, 1},
        {"generations not a number", "loggenerations all\n", 514, "maillog.txt", 200, 10485760, 1},
        {"at most 99 generations", "loggenerations 1000\n", 514, "maillog.txt", 200, 10485760, 99},
        {"later line wins, comments skipped",
         "# port 1\r\n port 2\r\nport 3000\r\nPort 4000\r\nlogfilename /var/tmp/t.log\r\n", 4000,
         "/var/tmp/t.log", 200, 10485760},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempFolder folder;
        WriteWhole(folder.File("tarnicconf.txt"), row.file);
        ViewerSettings settings;
        // Unusable values do not make the load fail; true means that the file was read.
        EXPECT_TRUE(settings.LoadSettings(folder.File("tarnicconf.txt")));
        EXPECT_EQ(settings.ListenPort(), row.port);
        EXPECT_EQ(settings.LogFileName(), row.logFileName);
        EXPECT_EQ(settings.DisplayLineLimit(), row.displayLines);
        EXPECT_EQ(settings.LogSizeLimit(), row.logSize);
        EXPECT_EQ(settings.LogGenerations(), row.generations);
    }
}

// Each row: a settings file, the changes saved into it, and the file afterwards. Only the
// changed values differ; the rest keeps its bytes.
TEST(SaveSettingChanges, ChangesOnlyTheValuesAndKeepsEveryOtherLine) {
    struct Row {
        const char* name;
        std::string before;
        std::vector<SettingChange> changes;
        std::string after;
    };
    // A new line takes the line end the file already uses, and "\r\n" when the file is new. An
    // unfinished last line, such as "displine 50", is first closed so that the addition does not
    // run into it. The strings with a zero byte need an explicit length: 8 + 1 + 8 bytes make 17,
    // and the 13 of "level debug\r\n" bring that to 30.
    const Row rows[] = {
        {"value replaced in place, the key's spelling and blanks kept",
         "# tarnic\r\nlogfilename /var/log/t.txt\r\nPORT\t\t5514\r\n\r\n  indented 1\r\nodd "
         "line\r\n",
         {{"port", "6000"}},
         "# tarnic\r\nlogfilename /var/log/t.txt\r\nPORT\t\t6000\r\n\r\n  indented 1\r\nodd "
         "line\r\n"},
        {"the last line of a key is the one a load takes",
         "port 1\nlevel debug\nPort 2\n# port 3\n",
         {{"port", "7000"}},
         "port 1\nlevel debug\nPort 7000\n# port 3\n"},
        {"a key alone gets its value",
         "listenaddress\r\nport 514\r\n",
         {{"listenaddress", "0.0.0.0"}, {"port", "5514"}},
         "listenaddress 0.0.0.0\r\nport 5514\r\n"},
        {"an emptied value leaves the key and its blank",
         "listenaddress 10.0.0.1\n",
         {{"listenaddress", ""}},
         "listenaddress \n"},
        {"a missing key is added with the file's line end",
         "logsize 100\ndispline 50",
         {{"port", "5514"}, {"listenaddress", "0.0.0.0"}},
         "logsize 100\ndispline 50\nport 5514\nlistenaddress 0.0.0.0\n"},
        {"a missing file is made", "", {{"port", "5514"}}, "port 5514\r\n"},
        {"added before a zero byte, which ends what a load reads",
         std::string("port 1\r\n\0port 2\r\n", 17),
         {{"level", "debug"}},
         std::string("port 1\r\nlevel debug\r\n\0port 2\r\n", 30)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempFolder folder;
        const std::string path = folder.File("tarnicconf.txt");
        // An empty "before" stands for no file at all, so the save has to create it.
        if (!row.before.empty()) {
            WriteWhole(path, row.before);
        }
        std::string error;
        ASSERT_TRUE(SaveSettingChanges(path, row.changes, &error)) << error;
        EXPECT_EQ(ReadWhole(path), row.after);
        // The temporary file must be gone after a successful save.
        EXPECT_FALSE(Exists(path + KeyValueFile::kTempSuffix));
        ViewerSettings fresh;
        EXPECT_TRUE(fresh.LoadSettings(path));
        for (const SettingChange& change : row.changes) {
            // Reading the values back proves that the edited line is the one a load uses, which
            // matters where a key appears twice or a zero byte ends the text.
            EXPECT_STREQ(fresh.Get(change.first.c_str()), change.second.c_str()) << change.first;
        }
    }
}

TEST(SaveSettingChanges, KeepsPermissionsAndFollowsALink) {
    TempFolder folder;
    const std::string real = folder.File("real.txt");
    const std::string link = folder.File("tarnicconf.txt");
    WriteWhole(real, "port 514\r\n");
    // 0600 differs from the mode a newly created file usually gets, so a save that did not carry
    // the mode over would show.
    ASSERT_EQ(chmod(real.c_str(), 0600), 0);
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    std::string error;
    ASSERT_TRUE(SaveSettingChanges(link, {{"port", "6000"}}, &error)) << error;
    struct stat info {};
    // lstat looks at the link itself, while stat below follows it. Had the save put a regular file
    // in the link's place, this check would fail and real.txt would still hold port 514.
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(ReadWhole(real), "port 6000\r\n");
    ASSERT_EQ(stat(real.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permission bits for the comparison.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// A line end in a value would add a setting of its own; an unreadable file is never
// replaced by one made from nothing.
TEST(SaveSettingChanges, RefusesAndLeavesTheFileAsItWas) {
    TempFolder folder;
    const std::string path = folder.File("tarnicconf.txt");
    WriteWhole(path, "port 514\r\n");
    // The line ends would start a second setting, allowfrom, and a zero byte would end what a load
    // reads. A key with a blank in it would be read back as the key "allow" with a longer value,
    // and an empty key names nothing. The explicit length 2 keeps the zero byte in the string.
    const std::vector<SettingChange> refused[] = {
        {{"listenaddress", "127.0.0.1\r\nallowfrom *"}},
        {{"listenaddress", "127.0.0.1\nallowfrom *"}},
        {{"listenaddress", std::string("1\0", 2)}},
        {{"allow from", "*"}},
        {{"", "*"}},
    };
    for (const auto& changes : refused) {
        SCOPED_TRACE(changes[0].first + "=" + changes[0].second);
        std::string error;
        EXPECT_FALSE(SaveSettingChanges(path, changes, &error));
        EXPECT_FALSE(error.empty());
        // Compared after each refusal, so a partly written change would be noticed.
        EXPECT_EQ(ReadWhole(path), "port 514\r\n");
    }

    // A folder under the settings name exists but cannot be read as a file. The save has to
    // refuse, name the path in its error and leave no temporary file beside it.
    const std::string folderPath = folder.File("settings.d");
    ASSERT_EQ(mkdir(folderPath.c_str(), 0700), 0);
    std::string error;
    EXPECT_FALSE(SaveSettingChanges(folderPath, {{"port", "1"}}, &error));
    EXPECT_NE(error.find("settings.d"), std::string::npos) << error;
    EXPECT_FALSE(Exists(folderPath + KeyValueFile::kTempSuffix));
}

}  // namespace
