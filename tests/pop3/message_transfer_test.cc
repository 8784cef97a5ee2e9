#include "server/pop3/message_transfer.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/file.h"

#include "pop3_fixture.h"

namespace {

class MessageTransferTest : public Pop3RootTest {
  protected:
    // What the client receives for the stored bytes, before the terminating ".".
    std::string Transfer(const std::string& stored, int64_t bodyLines,
                         TransferOutcome* outcome = nullptr) {
        WriteMessage("m.txt", stored);
        platform::File file;
        EXPECT_TRUE(file.Open("\\tolvane\\local\\bob\\m.txt", platform::File::Mode::ReadExisting));
        std::string sent;
        TransferOutcome got = SendStoredMessage(
            file,
            [&](const char* data, size_t size) {
                sent.append(data, size);
                return true;
            },
            bodyLines);
        EXPECT_EQ(got.result, TransferResult::Complete);
        if (outcome) *outcome = got;
        return sent;
    }
};

// The stuffing undone by a client (a "." removed from each line that starts with one).
std::string Unstuff(const std::string& sent) {
    std::string out;
    bool lineStart = true;
    for (size_t i = 0; i < sent.size(); ++i) {
        if (lineStart && sent[i] == '.') {
            lineStart = false;
            continue;
        }
        out += sent[i];
        lineStart = sent[i] == '\n';
    }
    return out;
}

const std::string kMessage =
    "Subject: dots\r\n"
    "From: a@b\r\n"
    "\r\n"
    ".\r\n"
    "..two\r\n"
    "body .\r\n"
    "last\r\n";

TEST_F(MessageTransferTest, WholeMessageIsDotStuffedAndOtherwiseExact) {
    TransferOutcome outcome;
    std::string sent = Transfer(kMessage, -1, &outcome);
    EXPECT_EQ(sent, "Subject: dots\r\nFrom: a@b\r\n\r\n..\r\n...two\r\nbody .\r\nlast\r\n");
    EXPECT_TRUE(outcome.endsWithCrLf);
    EXPECT_EQ(Unstuff(sent), kMessage);
}

TEST_F(MessageTransferTest, TopSendsHeaderEmptyLineAndCountedBodyLines) {
    struct Case {
        const char* name;
        int64_t lines;
        std::string want;
    } cases[] = {
        {"no body lines", 0, "Subject: dots\r\nFrom: a@b\r\n\r\n"},
        {"two body lines", 2, "Subject: dots\r\nFrom: a@b\r\n\r\n..\r\n...two\r\n"},
        {"more than the body", 100, Transfer(kMessage, -1)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Transfer(kMessage, c.lines), c.want) << c.name;
    }
    // A message without an empty line is all header.
    EXPECT_EQ(Transfer("A: 1\r\nB: 2\r\n", 0), "A: 1\r\nB: 2\r\n");
}

// Chunk boundaries must not change what counts as a line start: a "." that opens a line
// right after a chunk boundary is stuffed, one inside a line is not.
TEST_F(MessageTransferTest, LineStartsAcrossChunkBoundaries) {
    std::string stored;
    stored += std::string(996, 'a') + "\r\n";  // ends exactly at the first chunk boundary
    stored += ".x\r\n";
    stored += std::string(993, 'b') + ".";  // "." right before the second boundary...
    stored += ".y\r\n";                     // ...and one right after: inside the line
    std::string sent = Transfer(stored, -1);
    EXPECT_EQ(Unstuff(sent), stored);
    EXPECT_EQ(sent.size(), stored.size() + 1);
    // A 998-byte line in the body is one line, not two, for TOP.
    std::string longBody = "H: 1\r\n\r\n" + std::string(998, 'c') + "\r\nsecond\r\n";
    EXPECT_EQ(Transfer(longBody, 1), "H: 1\r\n\r\n" + std::string(998, 'c') + "\r\n");
}

TEST_F(MessageTransferTest, ReportsWhetherTheLastLineEndsWithCrLf) {
    // Only a CR LF at the very end lets the terminating "." follow at once.
    const struct {
        const char* stored;
        bool endsWithCrLf;
    } cases[] = {
        {"", true},
        {"a\r\n", true},
        {"no line end", false},
        {"bare LF\n", false},
        {"a\r\nbare LF last\n", false},
        {"a\nCR LF last\r\n", true},
        {"CR alone\r", false},
        {"CR before LF\r\r\n", true},
    };
    for (const auto& c : cases) {
        TransferOutcome outcome;
        EXPECT_EQ(Transfer(c.stored, -1, &outcome), c.stored);
        EXPECT_EQ(outcome.endsWithCrLf, c.endsWithCrLf) << c.stored;
    }
    // TOP stops after a counted line: what that line ends with counts.
    TransferOutcome top;
    EXPECT_EQ(Transfer("H: 1\n\nfirst\nsecond\r\n", 1, &top), "H: 1\n\nfirst\n");
    EXPECT_FALSE(top.endsWithCrLf);
}

TEST_F(MessageTransferTest, ReportsSinkFailure) {
    WriteMessage("m.txt", kMessage);
    platform::File file;
    ASSERT_TRUE(file.Open("\\tolvane\\local\\bob\\m.txt", platform::File::Mode::ReadExisting));
    TransferOutcome failed = SendStoredMessage(
        file, [](const char*, size_t) { return false; }, -1);
    EXPECT_EQ(failed.result, TransferResult::SendFailed);
}

}  // namespace
