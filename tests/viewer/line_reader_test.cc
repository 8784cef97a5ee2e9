/*
 * Writes given bytes to a temporary file, reads them back through LineReader and compares each
 * line's kept text and whole length. ReadAll does the reading for the table test, which covers
 * line ends, empty lines and lines longer than kKeptLineBytes. The other test needs no file: it
 * builds ReadLine values by hand and checks the text ShownLine makes of them.
 */
#include "viewer/line_reader.h"

#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "viewer_test_support.h"

namespace {

struct Got {
    std::string text;
    uint64_t length;
};

std::vector<Got> ReadAll(const std::string& bytes) {
    viewer_test::TempFolder folder;
    viewer_test::WriteWhole(folder.File("log"), bytes);
    int fd = open(folder.File("log").c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    LineReader reader(fd);
    std::vector<Got> lines;
    ReadLine line;
    while (reader.Next(&line)) {
        // One ReadLine serves every call, so its text is copied into a string before Next fills it
        // again.
        lines.push_back({std::string(line.text), line.length});
    }
    // Tells the end of the file from a read error, which would otherwise pass for a short file.
    EXPECT_EQ(reader.Error(), 0);
    close(fd);
    return lines;
}

// Each row: the file's bytes and the lines read from it (kept text, whole length).
TEST(LineReader, LinesEndsAndCuts) {
    const std::string kept(kKeptLineBytes, 'k');
    // The 11-byte prefix and 307200 times "x" make a line of 307211 bytes; only the first
    // kKeptLineBytes come back as text, but the length still counts them all.
    const std::string huge = "S00A3F21C: " + std::string(300 * 1024, 'x');  // several blocks
    struct Row {
        const char* name;
        std::string bytes;
        std::vector<std::pair<std::string, uint64_t>> lines;
    };
    const Row rows[] = {
        {"empty file", "", {}},
        {"LF and CR LF, last line without an end",
         "a\r\nb\n\nc",
         {{"a", 1}, {"b", 1}, {"", 0}, {"c", 1}}},
        {"a CR inside a line stays", "a\rb\n", {{"a\rb", 3}}},
        {"exactly the kept length, with CR LF", kept + "\r\n", {{kept, kKeptLineBytes}}},
        {"one byte more is cut", kept + "z\r\nnext\n", {{kept, kKeptLineBytes + 1}, {"next", 4}}},
        {"a huge line is cut and the next one still read",
         huge + "\r\nafter",
         {{huge.substr(0, kKeptLineBytes), huge.size()}, {"after", 5}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::pair<std::string, uint64_t>> got;
        for (const Got& line : ReadAll(row.bytes)) {
            got.emplace_back(line.text, line.length);
        }
        EXPECT_EQ(got, row.lines);
    }
}

TEST(LineReader, ShownLineMarksACutLine) {
    ReadLine whole{"short", 5};
    EXPECT_EQ(ShownLine(whole), "short");
    // The text holds 5 bytes and the length says 314572800; that difference is what brings the
    // mark.
    ReadLine cut{"start", 314572800};
    EXPECT_EQ(ShownLine(cut), "start [cut: 5 of 314572800 bytes shown]");
}

}  // namespace
