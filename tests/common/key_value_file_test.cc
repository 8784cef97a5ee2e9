/*
 * Checks a table of keys and values that is read from and written to text files, one entry to a
 * line. Load and Save take device paths, with Load seeking a bare name in a program folder shared
 * by all tables, while LoadHost and SaveHost take host paths. A load lays its lines over the
 * entries present. A save goes through a temporary file named after the target plus "_tmp_" and
 * refuses a target that exists. The order of entries matters, as Contents is compared as a list.
 */
#include "common/key_value_file.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/table_contents.h"
#include "fixtures/temp_device_root.h"

namespace {

class KeyValueFileTest : public TempServerRoot {};

// A line that starts with "#", a blank or a tab is skipped. Otherwise the key runs to the first
// blank or tab, the whole separator run is dropped, and the rest is the value, trailing blanks
// included. In "later line wins", A matches a without regard to case, so the old entry goes and A
// 3 stands at the end.
TEST_F(KeyValueFileTest, ParsesTheLineFormat) {
    struct Case {
        const char* name;
        std::string bytes;
        Entries want;
    } const cases[] = {
        {"LF", "a 1\nb two words\n", {{"a", "1"}, {"b", "two words"}}},
        {"CR LF", "a 1\r\nb two words\r\n", {{"a", "1"}, {"b", "two words"}}},
        {"CR", "a 1\rb two words\r", {{"a", "1"}, {"b", "two words"}}},
        {"no final line end", "a 1\nb two words", {{"a", "1"}, {"b", "two words"}}},
        {"blank lines", "\r\n\n\ra 1\r\n\r\n\r\nb 2\n\n", {{"a", "1"}, {"b", "2"}}},
        {"comments and indented lines",
         "# a comment\n#x 1\n indented 2\n\tindented 3\nkept 4\n",
         {{"kept", "4"}}},
        {"separator run of blanks and tabs", "key \t \tvalue\n", {{"key", "value"}}},
        {"tab separates", "key\tvalue with\ttab\n", {{"key", "value with\ttab"}}},
        {"trailing blanks and # kept",
         "ME mail.example  \nx a # b\n",
         {{"ME", "mail.example  "}, {"x", "a # b"}}},
        {"key alone",
         "RCPTHOSTS\nexample.org   \nlast",
         {{"RCPTHOSTS", ""}, {"example.org", ""}, {"last", ""}}},
        {"later line wins", "a 1\nb 2\nA 3\n", {{"b", "2"}, {"A", "3"}}},
        {"zero byte ends the text", std::string("a 1\nb 2\0\nc 3\n", 13), {{"a", "1"}, {"b", "2"}}},
        {"comments only", "# nothing\n\n  # here\n", {}},
    };
    for (const Case& c : cases) {
        WriteHost("tolvane/list.txt", c.bytes);
        // Each case needs a new table, since Load adds to what a table already holds.
        KeyValueFile f;
        EXPECT_TRUE(f.Load("list.txt")) << c.name;
        EXPECT_EQ(Contents(f), c.want) << c.name;
    }
}

TEST_F(KeyValueFileTest, LinesLongerThanAReadChunk) {
    std::string bytes;
    Entries want;
    const std::string longValue(1500, 'v');
    bytes += "long " + longValue + "\r\n";
    want.emplace_back("long", longValue);
    // Lines of differing length after the 1507-byte one put line ends at many offsets, so that a
    // chunk may end inside a key, a value or a CR LF pair.
    for (int i = 0; i < 200; ++i) {
        bytes += "key" + std::to_string(i) + " value " + std::to_string(i) + "\r\n";
        want.emplace_back("key" + std::to_string(i), "value " + std::to_string(i));
    }
    WriteHost("tolvane/big.txt", bytes);
    KeyValueFile f;
    ASSERT_TRUE(f.Load("big.txt"));
    EXPECT_EQ(Contents(f), want);
}

TEST_F(KeyValueFileTest, LoadLaysTheFileOverPresentEntries) {
    KeyValueFile f;
    ASSERT_TRUE(f.Set("SMTPPORT", "25"));
    ASSERT_TRUE(f.Set("ME", "localhost"));
    ASSERT_TRUE(f.Set("POP3PORT", "110"));
    WriteHost("tolvane/config.txt", "smtpport 2525\nEXTRA\n");
    // smtpport replaces SMTPPORT and takes the last place but one with the file's spelling, while
    // ME and POP3PORT keep their order.
    ASSERT_TRUE(f.Load("config.txt"));
    EXPECT_EQ(
        Contents(f),
        (Entries{{"ME", "localhost"}, {"POP3PORT", "110"}, {"smtpport", "2525"}, {"EXTRA", ""}}));
    EXPECT_STREQ(f.Get("SMTPPORT"), "2525");
}

// An empty file counts as a failed load, unlike one that holds only comments. The other names
// cover a missing file, a folder, an empty and a null name, and a path that is too long. A failure
// must not drop entries set earlier.
TEST_F(KeyValueFileTest, FailedLoadLeavesTheTable) {
    WriteHost("tolvane/empty.txt", "");
    std::filesystem::create_directory(Host("tolvane/sub"));
    const std::string tooLong = "\\tolvane\\" + std::string(252, 'n');  // 261 characters
    const char* names[] = {"missing.txt",   "empty.txt", "\\tolvane\\sub", "",
                           tooLong.c_str(), nullptr};
    for (const char* name : names) {
        KeyValueFile f;
        ASSERT_TRUE(f.Set("kept", "1"));
        EXPECT_FALSE(f.Load(name)) << (name ? name : "(null)");
        EXPECT_EQ(Contents(f), (Entries{{"kept", "1"}})) << (name ? name : "(null)");
    }
}

TEST_F(KeyValueFileTest, NamesWithoutSeparatorLieInTheProgramFolder) {
    WriteHost("tolvane/where.txt", "in program folder\n");
    WriteHost("where.txt", "in root\n");
    std::filesystem::create_directory(Host("other"));
    WriteHost("other/where.txt", "in other\n");

    // The three files hold different values for "in", so the value tells which one was opened.
    // Either slash separates folders, and case does not matter.
    const std::pair<const char*, const char*> cases[] = {
        {"where.txt", "program folder"},
        {"\\where.txt", "root"},
        {"\\tolvane\\where.txt", "program folder"},
        {"\\other\\where.txt", "other"},
        {"/other/where.txt", "other"},
        {"\\TOLVANE\\WHERE.TXT", "program folder"},
    };
    for (const auto& [name, want] : cases) {
        KeyValueFile f;
        ASSERT_TRUE(f.Load(name)) << name;
        EXPECT_STREQ(f.Get("in"), want) << name;
    }

    ASSERT_TRUE(KeyValueFile::SetProgramFolder("\\other\\"));
    KeyValueFile moved;
    // The program folder is static, so the result is kept and the folder put back before the
    // result is asserted; otherwise a failed load would leave later tests with the wrong folder.
    const bool loaded = moved.Load("where.txt");
    ASSERT_TRUE(KeyValueFile::SetProgramFolder("\\tolvane\\"));
    ASSERT_TRUE(loaded);
    EXPECT_STREQ(moved.Get("in"), "other");
    EXPECT_FALSE(KeyValueFile::SetProgramFolder(nullptr));
    EXPECT_STREQ(KeyValueFile::ProgramFolder(), "\\tolvane\\");

    // The program folder counts against the limit of the resolved name.
    KeyValueFile f;
    EXPECT_FALSE(f.Load(std::string(252, 'n').c_str()));
}

TEST_F(KeyValueFileTest, LoadHostReadsAHostPath) {
    WriteHost("viewer.txt", "PORT 5514\n");
    KeyValueFile f;
    ASSERT_TRUE(f.Set("port", "514"));
    ASSERT_TRUE(f.LoadHost(Host("viewer.txt")));
    EXPECT_EQ(f.GetInt("port"), 5514u);
    EXPECT_FALSE(f.LoadHost(Host("missing.txt")));
    EXPECT_FALSE(f.LoadHost(""));
}

TEST_F(KeyValueFileTest, SaveWritesOneLinePerEntry) {
    KeyValueFile f;
    // An entry with an empty value is written as the bare key, with no blank after it.
    ASSERT_TRUE(f.Set("a", ""));
    ASSERT_TRUE(f.Set("b", "two words"));
    ASSERT_TRUE(f.Save("\\tolvane\\out.txt"));
    EXPECT_EQ(ReadHost("tolvane/out.txt"), "a\r\nb two words\r\n");
    EXPECT_FALSE(ExistsHost("tolvane/out.txt_tmp_"));

    // An empty table still saves successfully as an empty file, though Load refuses such a file.
    KeyValueFile empty;
    ASSERT_TRUE(empty.Save("\\tolvane\\empty.txt"));
    EXPECT_TRUE(ExistsHost("tolvane/empty.txt"));
    EXPECT_EQ(ReadHost("tolvane/empty.txt"), "");

    // What Save writes, Load reads back the same.
    ASSERT_TRUE(f.Set("ME", "trailing  "));
    ASSERT_TRUE(f.Save("\\tolvane\\round.txt"));
    KeyValueFile back;
    ASSERT_TRUE(back.Load("round.txt"));
    EXPECT_EQ(Contents(back), Contents(f));
}

TEST_F(KeyValueFileTest, SaveKeepsEachEntryOnItsLine) {
    // A value with line ends (a remote server's reply kept in a retry state) must not add
    // keys of its own; a key with one is refused.
    KeyValueFile f;
    // Each CR and each LF becomes one blank, so the "\r\n" before x leaves two. Written unchanged,
    // "failed:boss injected" would read back as an entry of its own.
    ASSERT_TRUE(f.Set("last:bob", "451 busy\rfailed:boss injected\nnext 0\r\nx"));
    ASSERT_TRUE(f.Set("attempts", "1"));
    ASSERT_TRUE(f.Save("\\tolvane\\state.txt"));
    EXPECT_EQ(ReadHost("tolvane/state.txt"),
              "last:bob 451 busy failed:boss injected next 0  x\r\nattempts 1\r\n");
    KeyValueFile back;
    ASSERT_TRUE(back.Load("\\tolvane\\state.txt"));
    EXPECT_EQ(Contents(back), (Entries{{"last:bob", "451 busy failed:boss injected next 0  x"},
                                       {"attempts", "1"}}));

    KeyValueFile badKey;
    ASSERT_TRUE(badKey.Set("a\rb", "v"));
    EXPECT_FALSE(badKey.Save("\\tolvane\\bad.txt"));
    EXPECT_FALSE(ExistsHost("tolvane/bad.txt"));
    EXPECT_FALSE(ExistsHost("tolvane/bad.txt_tmp_"));
}

TEST_F(KeyValueFileTest, SaveNeverReplacesAndCleansUp) {
    KeyValueFile f;
    ASSERT_TRUE(f.Set("new", "content"));

    WriteHost("tolvane/index.txt", "old\r\n");
    // Save fails when the target exists and must leave no temporary file behind. A caller that
    // wants to replace a file has to move the old one out of the way first.
    EXPECT_FALSE(f.Save("\\tolvane\\index.txt"));
    EXPECT_EQ(ReadHost("tolvane/index.txt"), "old\r\n");
    EXPECT_FALSE(ExistsHost("tolvane/index.txt_tmp_"));

    // A stale temporary file of an earlier attempt is overwritten, not appended to.
    WriteHost("tolvane/fresh.txt_tmp_", "stale stale stale stale\r\n");
    ASSERT_TRUE(f.Save("\\tolvane\\fresh.txt"));
    EXPECT_EQ(ReadHost("tolvane/fresh.txt"), "new content\r\n");

    EXPECT_FALSE(f.Save("\\nofolder\\x.txt"));
    EXPECT_FALSE(ExistsHost("nofolder"));
    EXPECT_FALSE(f.Save(nullptr));
    EXPECT_FALSE(f.Save(""));
}

TEST_F(KeyValueFileTest, SaveRefusesNamesOverTheLimit) {
    KeyValueFile f;
    ASSERT_TRUE(f.Set("k", "v"));
    const std::string prefix = "\\tolvane\\";
    // The limit applies to the temporary name: 250 + 5 = 255 characters pass and 251 + 5 = 256
    // fail, though the target name alone would fit.
    const std::string longest = prefix + std::string(250 - prefix.size(), 'x');  // + "_tmp_" = 255
    const std::string over = prefix + std::string(251 - prefix.size(), 'y');
    EXPECT_TRUE(f.Save(longest.c_str()));
    EXPECT_TRUE(ExistsHost("tolvane/" + std::string(250 - prefix.size(), 'x')));
    EXPECT_FALSE(f.Save(over.c_str()));
    EXPECT_FALSE(ExistsHost("tolvane/" + std::string(251 - prefix.size(), 'y')));
}

TEST_F(KeyValueFileTest, SaveHostWritesAHostPath) {
    KeyValueFile f;
    ASSERT_TRUE(f.Set("port", "514"));
    ASSERT_TRUE(f.SaveHost(Host("viewer.txt")));
    EXPECT_EQ(ReadHost("viewer.txt"), "port 514\r\n");
    EXPECT_FALSE(ExistsHost("viewer.txt_tmp_"));
    // The rule against replacing holds for host paths as well, so the second save fails and the
    // first file stays as it was.
    EXPECT_FALSE(f.SaveHost(Host("viewer.txt")));
    EXPECT_EQ(ReadHost("viewer.txt"), "port 514\r\n");
    EXPECT_FALSE(ExistsHost("viewer.txt_tmp_"));
}

}  // namespace
