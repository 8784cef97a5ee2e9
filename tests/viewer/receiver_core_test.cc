#include "viewer/receiver_core.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "viewer/log_file.h"
#include "viewer/viewer_settings.h"

#include "viewer_test_support.h"

namespace {

using viewer_test::Exists;
using viewer_test::ReadWhole;
using viewer_test::RecordingOutput;
using viewer_test::TempFolder;
using viewer_test::WriteWhole;

sockaddr_in From(const char* dotted) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(40000);
    inet_pton(AF_INET, dotted, &address.sin_addr);
    return address;
}

// One receiver's world: settings written as a file, the log file in a temporary folder,
// the severity filter and the recorded display.
class ReceiverCoreTest : public ::testing::Test {
  protected:
    void Configure(const std::string& settingsFile, int filter = 6) {
        WriteWhole(folder_.File("tarnicconf.txt"), settingsFile);
        settings_.LoadSettings(folder_.File("tarnicconf.txt"));
        filter_.store(filter);
        log_ = std::make_unique<LogFile>(folder_.File(settings_.LogFileName()));
        core_ = std::make_unique<ReceiverCore>(settings_, filter_, *log_, output_);
    }
    bool Take(const std::string& datagram, const char* sender = "127.0.0.1") {
        return core_->TakeDatagram(datagram.data(), datagram.size(), From(sender));
    }
    std::string LogContent() { return ReadWhole(folder_.File("maillog.txt")); }

    TempFolder folder_;
    ViewerSettings settings_;
    std::atomic<int> filter_{6};
    RecordingOutput output_;
    std::unique_ptr<LogFile> log_;
    std::unique_ptr<ReceiverCore> core_;
};

TEST_F(ReceiverCoreTest, LineIsLabelDatagramAndCrLfInLogAndOnScreen) {
    Configure("");
    const std::string datagram = "<22>Sep  1 08:05:09 handheld MAILD: Brevlin v1.0.2";
    ASSERT_TRUE(Take(datagram));
    EXPECT_EQ(LogContent(), "");  // nothing before the flush
    core_->Flush();
    EXPECT_EQ(LogContent(), "INF:" + datagram + "\r\n");
    EXPECT_EQ(output_.Shown(), "INF:" + datagram + "\r\n");
    EXPECT_FALSE(core_->HasPendingLines());
    core_->Flush();  // an empty cache writes and shows nothing
    EXPECT_EQ(LogContent(), "INF:" + datagram + "\r\n");
}

TEST_F(ReceiverCoreTest, SenderCheck) {
    struct Row {
        const char* allowfrom;
        const char* sender;
        bool kept;
    };
    const Row rows[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "10.1.2.3", false},
        {"10.1.2.3", "10.1.2.3", true},
        {"127.0.0.10", "127.0.0.1", false},  // the whole text counts, not a prefix
        {"127.0.0.1 ", "127.0.0.1", false},
        {"*", "10.1.2.3", true},
        {"*.example", "192.168.0.9", true},  // any text that begins with "*"
        {"", "127.0.0.1", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.allowfrom) + " <- " + row.sender);
        Configure(std::string("allowfrom ") + row.allowfrom + "\n");
        EXPECT_EQ(Take("<22>hello", row.sender), row.kept);
    }
}

TEST_F(ReceiverCoreTest, SeverityFilterAndPrefixlessDatagrams) {
    // Each step: datagram, whether it is kept; the filter is Error (3) throughout.
    Configure("", 3);
    struct Step {
        const char* datagram;
        bool kept;
    };
    const Step steps[] = {
        {"no prefix before any", false},  // no severity known yet
        {"<1234>four digits", false},     // no prefix either
        {"<20>warning", false},           // severity 4 > 3
        {"after a warning", false},       // carries severity 4
        {"<19>error", true},              // severity 3
        {"after an error", true},         // carries severity 3
        {"<1234>four digits", true},      // not a prefix: carries severity 3
        {"<8>emergency", true},           // 8 modulo 8 = 0
    };
    for (const Step& step : steps) {
        EXPECT_EQ(Take(step.datagram), step.kept) << step.datagram;
    }
    core_->Flush();
    EXPECT_EQ(LogContent(),
              "ERR:<19>error\r\nERR:after an error\r\nERR:<1234>four digits\r\n"
              "EMG:<8>emergency\r\n");

    // A new filter applies to the next datagram.
    filter_.store(7);
    EXPECT_TRUE(Take("<23>debug"));
    filter_.store(0);
    EXPECT_FALSE(Take("<23>debug"));
}

// Each datagram is one line: a sender cannot add lines of its own, or terminal escapes, to
// the log file or the display. Control bytes become "?" in both; bytes 128..255 are kept in
// the log file and shown as "?".
TEST_F(ReceiverCoreTest, ControlBytesOfADatagramNeverMakeLinesOfTheirOwn) {
    Configure("");
    ASSERT_TRUE(Take("<22>a\r\nFORGED\x1b[31m"));
    ASSERT_TRUE(Take(std::string("<22>caf\xe9 \x01tab\there\0nul\rcr\nlf\x7f", 29)));
    ASSERT_TRUE(Take("\n<19>forged priority"));  // no prefix: the severity of the last one
    core_->Flush();
    EXPECT_EQ(LogContent(),
              "INF:<22>a??FORGED?[31m\r\n"
              "INF:<22>caf\xe9 ?tab?here?nul?cr?lf?\r\n"
              "INF:?<19>forged priority\r\n");
    EXPECT_EQ(output_.Shown(),
              "INF:<22>a??FORGED?[31m\r\n"
              "INF:<22>caf? ?tab?here?nul?cr?lf?\r\n"
              "INF:?<19>forged priority\r\n");
}

TEST_F(ReceiverCoreTest, DatagramOfMaximumSizeAcceptedLongerDropped) {
    Configure("");
    std::string longest = "<22>" + std::string(1020, 'a');
    ASSERT_EQ(longest.size(), 1024u);
    EXPECT_TRUE(Take(longest));
    EXPECT_FALSE(Take(longest + "b"));
    core_->Flush();
    EXPECT_EQ(LogContent(), "INF:" + longest + "\r\n");
}

TEST_F(ReceiverCoreTest, RotationAtLogSize) {
    Configure("logsize 100\n");
    const std::string line(60, 'x');  // 4 + 60 + 2 = 66 bytes per line
    ASSERT_TRUE(Take("<22>" + line.substr(4)));
    core_->Flush();  // 66 bytes: stays
    EXPECT_EQ(LogContent().size(), 66u);
    EXPECT_FALSE(Exists(folder_.File("maillog.txt.1")));

    ASSERT_TRUE(Take("<22>" + line.substr(4)));
    core_->Flush();  // 132 > 100: still written, then it becomes generation 1
    EXPECT_FALSE(Exists(folder_.File("maillog.txt")));
    EXPECT_EQ(ReadWhole(folder_.File("maillog.txt.1")).size(), 132u);

    ASSERT_TRUE(Take("<22>third"));
    core_->Flush();  // a new log
    EXPECT_EQ(LogContent(), "INF:<22>third\r\n");
    EXPECT_EQ(ReadWhole(folder_.File("maillog.txt.1")).size(), 132u);
}

// Every flush rotates: the generations move up one by one and the oldest kept one is
// replaced; nothing is ever named so that a program takes it for an option.
TEST_F(ReceiverCoreTest, RotationKeepsTheConfiguredGenerations) {
    Configure("logsize 0\nloggenerations 3\n");
    WriteWhole(folder_.File("maillog.txt.4"), "left by a larger setting");
    for (const char* text : {"one", "two", "three", "four", "five"}) {
        ASSERT_TRUE(Take(std::string("<22>") + text));
        core_->Flush();
    }
    EXPECT_FALSE(Exists(folder_.File("maillog.txt")));
    EXPECT_EQ(ReadWhole(folder_.File("maillog.txt.1")), "INF:<22>five\r\n");
    EXPECT_EQ(ReadWhole(folder_.File("maillog.txt.2")), "INF:<22>four\r\n");
    EXPECT_EQ(ReadWhole(folder_.File("maillog.txt.3")), "INF:<22>three\r\n");
    EXPECT_EQ(ReadWhole(folder_.File("maillog.txt.4")), "left by a larger setting");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.Path())) {
        names.push_back(entry.path().filename().string());
    }
    for (const std::string& name : names) {
        EXPECT_NE(name[0], '-') << name;
    }
}

TEST_F(ReceiverCoreTest, ExactlyAtLogSizeDoesNotRotate) {
    Configure("logsize 15\n");
    ASSERT_TRUE(Take("<22>third"));  // "INF:<22>third\r\n" is 15 bytes
    core_->Flush();
    EXPECT_EQ(LogContent(), "INF:<22>third\r\n");
}

TEST_F(ReceiverCoreTest, NonNumericLogSizeRotatesEveryFlush) {
    Configure("logsize none\n");
    ASSERT_TRUE(Take("<22>one"));
    core_->Flush();
    EXPECT_EQ(ReadWhole(folder_.File("maillog.txt.1")), "INF:<22>one\r\n");
    ASSERT_TRUE(Take("<22>two"));
    core_->Flush();
    EXPECT_EQ(ReadWhole(folder_.File("maillog.txt.1")), "INF:<22>two\r\n");
    EXPECT_EQ(ReadWhole(folder_.File("maillog.txt.2")), "INF:<22>one\r\n");
    EXPECT_FALSE(Exists(folder_.File("maillog.txt")));
}

TEST_F(ReceiverCoreTest, LogFileThatCannotBeCreatedIsReportedAndLinesStillShown) {
    Configure("logfilename missing-folder/maillog.txt\n");
    ASSERT_TRUE(Take("<22>one"));
    core_->Flush();
    EXPECT_EQ(output_.Shown(), "Create log file failed!!\r\nINF:<22>one\r\n");
}

TEST(LogFile, RotationInASubfolderStaysInIt) {
    TempFolder folder;
    std::filesystem::create_directory(folder.File("logs"));
    LogFile log(folder.File("logs/maillog.txt"));
    EXPECT_EQ(log.WriteLogFile("12345", 5, 4, 10), LogFile::WriteResult::Rotated);
    EXPECT_EQ(ReadWhole(folder.File("logs/maillog.txt.1")), "12345");
    EXPECT_FALSE(Exists(folder.File("maillog.txt.1")));
}

TEST(LogFile, ExistingLogIsAppendedTo) {
    TempFolder folder;
    WriteWhole(folder.File("maillog.txt"), "before\r\n");
    LogFile log(folder.File("maillog.txt"));
    EXPECT_EQ(log.WriteLogFile("after\r\n", 7, 10240, 10), LogFile::WriteResult::Written);
    log.Close();
    EXPECT_EQ(ReadWhole(folder.File("maillog.txt")), "before\r\nafter\r\n");
}

}  // namespace
