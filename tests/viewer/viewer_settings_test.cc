#include "viewer/viewer_settings.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "viewer_test_support.h"

namespace {

using viewer_test::TempFolder;
using viewer_test::WriteWhole;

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
    EXPECT_FALSE(settings.LoadSettings(folder.File("tarnicconf.txt")));
    std::vector<std::pair<std::string, std::string>> want = {
        {"logfilename", "maillog.txt"},
        {"logsize", "10240"},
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
    EXPECT_EQ(settings.LogSizeLimit(), 10240u);
    EXPECT_EQ(settings.DisplayLineLimit(), 200u);
    EXPECT_EQ(settings.AllowFrom(), "127.0.0.1");
    EXPECT_EQ(settings.ListenAddress(), "127.0.0.1");
    EXPECT_EQ(settings.Level(), 6);
}

// The level a viewer starts with, written as a number or a name.
TEST(ViewerSettings, LevelByNumberOrName) {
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
    };
    const std::string tooLong(260, 'x');
    const std::string longest(259, 'y');
    const Row rows[] = {
        {"port in capitals", "PORT 5514\r\n", 5514, "maillog.txt", 200, 10240},
        {"port cut to 16 bits", "port 70000\n", 70000 - 65536, "maillog.txt", 200, 10240},
        {"logfilename alone is empty", "logfilename\r\n", 514, "tarn.txt", 200, 10240},
        {"logfilename with blanks only", "logfilename   \r\n", 514, "tarn.txt", 200, 10240},
        {"logfilename too long", "logfilename " + tooLong + "\n", 514, "tarn.txt", 200, 10240},
        {"logfilename at the limit", "logfilename " + longest + "\n", 514, longest, 200, 10240},
        {"displine below 8", "displine 3\n", 514, "maillog.txt", 8, 10240},
        {"displine not a number", "displine many\n", 514, "maillog.txt", 8, 10240},
        {"logsize not a number", "logsize big\n", 514, "maillog.txt", 200, 0},
        {"later line wins, comments skipped",
         "# port 1\r\n port 2\r\nport 3000\r\nPort 4000\r\nlogfilename /var/tmp/t.log\r\n", 4000,
         "/var/tmp/t.log", 200, 10240},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempFolder folder;
        WriteWhole(folder.File("tarnicconf.txt"), row.file);
        ViewerSettings settings;
        EXPECT_TRUE(settings.LoadSettings(folder.File("tarnicconf.txt")));
        EXPECT_EQ(settings.ListenPort(), row.port);
        EXPECT_EQ(settings.LogFileName(), row.logFileName);
        EXPECT_EQ(settings.DisplayLineLimit(), row.displayLines);
        EXPECT_EQ(settings.LogSizeLimit(), row.logSize);
    }
}

}  // namespace
