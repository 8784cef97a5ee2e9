/*
 * Loads a log into a MessageModel line by line and checks the rows, links, searches and trimming
 * built from it. The fixture fills a new model for every test, so a test may add or drop lines
 * without touching the others. Expected results are tied to the contents and order of maillog.txt:
 * a line inserted there shifts line indexes, row numbers and the listed marks. Rows are identified
 * by message id, or by conversation id where a recipient or sender was refused.
 */
#include "viewer/message_model.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "viewer_test_support.h"

namespace {

// The path is built from the place of this source file as the compiler saw it, so the data folder
// has to stay beside it when the tests run.
std::string Fixture(const char* name) {
    return viewer_test::ReadWhole(
        (std::filesystem::path(__FILE__).parent_path() / "data" / name).string());
}

// The hand-written log of one day (tests/viewer/data/maillog.txt) in a model.
class MessageModelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string text = Fixture("maillog.txt");
        // A fatal failure in SetUp keeps the test body from running, so a missing or empty log
        // gives one clear message and not a series of wrong rows.
        ASSERT_FALSE(text.empty());
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            model_.AddText(std::string_view(text).substr(start, end - start));
            start = end + 1;
        }
    }
    // The #SEQ of each listed line (0 for a line without one), to compare orders briefly.
    std::vector<std::string> Seqs(const std::vector<size_t>& lines) {
        std::vector<std::string> seqs;
        for (size_t i : lines) {
            const LogLine& line = model_.Line(i);
            // "M3" is line #3 of a tag that begins with M. RUNDLE and RSMTP would both give "R".
            seqs.push_back(line.tag.substr(0, 1) + std::to_string(line.seq));
        }
        return seqs;
    }
    size_t RowOf(const std::string& id) {
        for (size_t r = 0; r < model_.RowCount(); ++r) {
            if (model_.Row(r).id == id) {
                return r;
            }
        }
        // ASSERT macros cannot be used in a function that returns a value, so the failure is
        // recorded here and row 0 is returned to let the test go on.
        ADD_FAILURE() << "no row " << id;
        return 0;
    }
    MessageModel model_;
};

TEST_F(MessageModelTest, RowsPerMessageAndPerRefusal) {
    struct Want {
        std::string id, from, recipients, size, status;
    };
    const std::vector<Want> want = {
        {"1a2b3c4d-20261216-005516-123", "alice@example.net", "bob@local.test carol@remote.example",
         "2048", "sent"},
        {"S00A3F21C", "alice@example.net", "nobody@local.test", "", "rejected"},
        {"2b3c4d5e-20261216-010206-004", "dave@local.test", "eve@far.example", "512", "bounced"},
        {"3c4d5e6f-20261216-010209-005", "", "dave@local.test", "", "delivered"},
        {"S00C00002", "spam@bad.example", "", "", "rejected"},
        {"S00C00003", "spam@bad.example", "", "", "rejected"},
    };
    // Has to be fatal, since the loop below reads as many rows as are wanted here.
    ASSERT_EQ(model_.RowCount(), want.size());
    for (size_t r = 0; r < want.size(); ++r) {
        const MessageRow& row = model_.Row(r);
        std::string recipients;
        for (const std::string& to : row.recipients) {
            recipients += (recipients.empty() ? "" : " ") + to;
        }
        EXPECT_EQ(row.id, want[r].id);
        EXPECT_EQ(row.from, want[r].from) << row.id;
        EXPECT_EQ(recipients, want[r].recipients) << row.id;
        EXPECT_EQ(row.size, want[r].size) << row.id;
        EXPECT_EQ(StatusName(row.status), want[r].status) << row.id;
    }
    const MessageRow& first = model_.Row(0);
    EXPECT_EQ(first.conversation, "S00A3F21C");
    EXPECT_EQ(first.messageId, "<note.42@example.net>");
    EXPECT_EQ(first.time, "Dec 16 00:55:16");
    // The link between a message and its bounce is kept on both sides: row 2 names the bounce and
    // row 3 names its parent.
    EXPECT_EQ(model_.Row(2).bounces, std::vector<std::string>{"3c4d5e6f-20261216-010209-005"});
    EXPECT_EQ(model_.Row(3).parent, "2b3c4d5e-20261216-010206-004");
    EXPECT_EQ(model_.Row(4).reason, "554 5.7.1 Sender refused");
    // Every line is kept, also the one in no known form.
    EXPECT_EQ(model_.LineCount(), 29u);
    EXPECT_EQ(model_.Line(17).raw, "this line is in no known form");
    EXPECT_FALSE(model_.Line(17).parsed);
}

TEST_F(MessageModelTest, StatusFollowsTheLatestLineOfEachRecipient) {
    // A model of its own, so that row 0 is the message built up here and not one from the log
    // file.
    MessageModel model;
    const std::string id = "1a2b3c4d-20261216-005516-123";
    // Adds one line and returns the status of row 0 right after it, so the checks below follow one
    // message through its life and depend on their order.
    auto add = [&](const std::string& body) {
        model.AddText("Dec 16 00:55:16 mx MAILD[1]: #1 " + id + ": " + body);
        return std::string(StatusName(model.Row(0).status));
    };
    EXPECT_EQ(add("accepted conn=S00A3F21C from=<a@b> size=1 nrcpt=2 msgid="), "received");
    EXPECT_EQ(add("to=<x@local> status=delivered"), "delivered");
    EXPECT_EQ(add("to=<y@far> status=queued"), "queued");
    EXPECT_EQ(add("to=<y@far> relay=none status=deferred (no route)"), "deferred");
    EXPECT_EQ(model.Row(0).reason, "no route");
    // The later line for y@far replaces its "deferred", so the row no longer shows it.
    EXPECT_EQ(add("to=<y@far> relay=h[1]:25 status=sent (250 ok)"), "sent");
    EXPECT_EQ(add("to=<z@local> status=failed (mailbox full)"), "failed");
    // "removed" carries no status and leaves the one reached before.
    EXPECT_EQ(add("removed"), "failed");
    EXPECT_EQ(model.RowCount(), 1u);
}

// Each case: what is asked for, and the lines listed (tag letter and #SEQ), in order.
TEST_F(MessageModelTest, LinesOfAMessageFollowTheLinks) {
    struct Case {
        const char* wanted;
        std::vector<std::string> seqs;
    };
    const Case cases[] = {
        // The message, its conversation (with the refused RCPT) and its delivery attempts.
        {"1a2b3c4d-20261216-005516-123",
         {"M3", "M4", "M5", "M6", "M7", "M8", "M9", "M10", "R1", "R1", "R2"}},
        // The conversation and the message it brought.
        {"S00A3F21C", {"M3", "M4", "M5", "M6", "M7", "M8", "M9", "M10", "R1", "R1", "R2"}},
        // A bounced message: its conversation, its bounce and the bounce's delivery.
        {"3c4d5e6f-20261216-010209-005",
         {"M11", "M12", "M13", "M14", "M15", "M16", "R1", "R2", "R3", "R4"}},
        // An address: every message from or to it, and conversations that had it refused.
        {"<nobody@local.test>", {"M3", "M4", "M5", "M9", "M10"}},
        {"Carol@Remote.Example",
         {"M3", "M4", "M5", "M6", "M7", "M8", "M9", "M10", "R1", "R1", "R2"}},
        {"P0000BEEF", {"M17", "M18", "M19"}},
        {"S00C00002", {"M20"}},
        {"S99999999", {}},
        {"9a2b3c4d-20261216-005516-123", {}},
        {"nobody@nowhere", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wanted);
        EXPECT_EQ(Seqs(model_.LinesFor(c.wanted)), c.seqs);
    }
    // A row lists what its id lists; a rejected row its conversation.
    EXPECT_EQ(Seqs(model_.LinesOfRow(RowOf("S00C00003"))), std::vector<std::string>{"M21"});
    EXPECT_EQ(model_.LinesOfRow(RowOf("2b3c4d5e-20261216-010206-004")),
              model_.LinesFor("2b3c4d5e-20261216-010206-004"));
}

TEST_F(MessageModelTest, SearchMatchesIdsAddressesMessageIdsAndText) {
    struct Case {
        const char* needle;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {"",
         {"1a2b3c4d-20261216-005516-123", "S00A3F21C", "2b3c4d5e-20261216-010206-004",
          "3c4d5e6f-20261216-010209-005", "S00C00002", "S00C00003"}},
        {"note.42@example", {"1a2b3c4d-20261216-005516-123"}},
        {"s00a3f21c", {"1a2b3c4d-20261216-005516-123", "S00A3F21C"}},
        {"user unknown", {"2b3c4d5e-20261216-010206-004"}},
        {"dave@local.test", {"2b3c4d5e-20261216-010206-004", "3c4d5e6f-20261216-010209-005"}},
        {"sender refused", {"S00C00002", "S00C00003"}},
        {"no such text", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.needle);
        std::vector<std::string> ids;
        for (size_t r = 0; r < model_.RowCount(); ++r) {
            if (model_.RowMatches(r, c.needle)) {
                ids.push_back(model_.Row(r).id);
            }
        }
        EXPECT_EQ(ids, c.ids);
    }
}

TEST_F(MessageModelTest, KeepNewestBuildsTheRowsAgain) {
    EXPECT_EQ(model_.TakeLowestChangedRow(), 0u);
    // Taking the value also resets it, so a second call with nothing added in between returns the
    // row count, which means no row has changed.
    EXPECT_EQ(model_.TakeLowestChangedRow(), model_.RowCount());
    // This id belongs to the third row, so only rows from index 2 on need to be drawn again.
    model_.AddText("Dec 16 02:00:01 mx RUNDLE[9]: #1 2b3c4d5e-20261216-010206-004: removed");
    EXPECT_EQ(model_.TakeLowestChangedRow(), 2u);
    model_.KeepNewest(3);
    EXPECT_EQ(model_.LineCount(), 3u);
    ASSERT_EQ(model_.RowCount(), 2u);
    EXPECT_EQ(model_.Row(0).id, "1a2b3c4d-20261216-005516-123");
    EXPECT_EQ(model_.Row(0).recipients, std::vector<std::string>{"carol@remote.example"});
    // Row numbers have a new meaning after the rebuild, so everything counts as changed from row
    // 0.
    EXPECT_EQ(model_.TakeLowestChangedRow(), 0u);
}

}  // namespace
