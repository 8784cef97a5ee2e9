// Reading lines: the three line ends, pieces of long lines, a CR LF split by the read
// size, and file attributes.
#include "server/support/file_lines.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/files.h"

#include "fixtures/temp_device_root.h"

namespace {

using FileLinesTest = TempServerRoot;

TEST_F(FileLinesTest, ReadsLinesAsTheFileHoldsThem) {
    struct Case {
        const char* name;
        std::string bytes;
        size_t size;
        std::vector<std::string> want;  // every line returned before the end (null)
    };
    const std::string longLine(1500, 'x');
    const std::string line997(997, 'y');
    const Case cases[] = {
        {"CR LF", "one\r\ntwo\r\n", 998, {"one", "two"}},
        {"LF", "one\ntwo\n", 998, {"one", "two"}},
        {"CR", "one\rtwo\r", 998, {"one", "two"}},
        {"mixed ends and empty lines",
         "a\r\n\r\nb\n\nc\r\rd",
         998,
         {"a", "", "b", "", "c", "", "d"}},
        {"last line without end", "header\r\nlast", 998, {"header", "last"}},
        {"single LF", "\n", 998, {""}},
        {"empty file", "", 998, {}},
        {"long line in pieces",
         longLine + "\r\nnext\r\n",
         998,
         {longLine.substr(0, 998), longLine.substr(998), "next"}},
        {"line of exactly the size",
         std::string(998, 'z') + "\r\nnext\r\n",
         998,
         {std::string(998, 'z'), "", "next"}},
        // The read ends right after the CR: its LF still belongs to the same line end.
        {"CR LF split by the read", line997 + "\r\nnext\r\n", 998, {line997, "next"}},
        {"CR alone at the end of a read", line997 + "\rnext\r\n", 998, {line997, "next"}},
        {"smallest size", "ab\r\ncd", 2, {"ab", "", "cd"}},
    };
    for (const Case& c : cases) {
        WriteHost("tolvane/lines.txt", c.bytes);
        platform::File file;
        ASSERT_TRUE(file.Open("\\tolvane\\lines.txt", platform::File::Mode::ReadExisting))
            << c.name;
        std::vector<char> buffer(c.size + 1);
        std::vector<std::string> got;
        while (const char* line = ReadFileLine(file, buffer.data(), c.size)) {
            got.push_back(line);
            ASSERT_LT(got.size(), 100u) << c.name;
        }
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST_F(FileLinesTest, SizeBelowTwoReadsNothing) {
    WriteHost("tolvane/lines.txt", "a\r\n");
    platform::File file;
    ASSERT_TRUE(file.Open("\\tolvane\\lines.txt", platform::File::Mode::ReadExisting));
    char buffer[4];
    EXPECT_EQ(ReadFileLine(file, buffer, 1), nullptr);
    EXPECT_STREQ(ReadFileLine(file, buffer, 3), "a");  // nothing was consumed
}

}  // namespace
