/*
 * Checks the operator's side of the queue: listing it, deleting by entry, sender or recipient, and
 * holding or releasing an entry. ReadQueue turns the files into records, and FormatQueueListing
 * turns records and a given time into text, so the formatting can be tested with records made by
 * hand. Deleting and holding report an outcome instead of waiting when another holder has the
 * entry's lock. The tests write the files themselves and afterwards check both the outcome and
 * what remains on disk.
 */
#include "rundle/queue_tools.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"

#include "server/log/syslog_client.h"

#include "rundle/entry_lock.h"

#include "fixtures/temp_device_root.h"

namespace {

// The sender in the listings comes from the first line, and the listed size is the length of this
// whole text, headers included.
constexpr const char* kCopy =
    "Return-Path: <alice@local.test>\r\nReceived: from x\r\n    by local.test; date\r\n"
    "Subject: hi\r\n\r\nbody\r\n";

class QueueToolsTest : public TempServerRoot {
  protected:
    void SetUp() override {
        TempServerRoot::SetUp();
        MakeFolder("tolvane/queue/index");
        settings_.queueFolder = "\\tolvane\\queue\\";
    }
    // An empty state writes no .state file at all, which is different from an empty one.
    void WriteEntry(const std::string& name, const std::string& index, const std::string& state) {
        WriteHost("tolvane/queue/index/" + name, index);
        WriteHost("tolvane/queue/" + name, kCopy);
        if (!state.empty()) WriteHost("tolvane/queue/" + name + ".state", state);
    }
    RemoteSettings settings_;
    SyslogClient log_;
};

// Spans are cut, not rounded, and show at most two units. 3725 is one hour and 125 seconds, so
// 1h02m with 5 seconds dropped; 90061 is a day, an hour and 61 seconds, so 1d01h. The second unit
// is padded to two digits, and a negative span counts as zero.
TEST(FormatSpan, Units) {
    const struct {
        int64_t seconds;
        const char* want;
    } cases[] = {{-5, "0s"},       {0, "0s"},        {59, "59s"},       {60, "1m"},
                 {3599, "59m"},    {3600, "1h00m"},  {3725, "1h02m"},   {86399, "23h59m"},
                 {86400, "1d00h"}, {90061, "1d01h"}, {864000, "10d00h"}};
    for (const auto& c : cases) EXPECT_EQ(FormatSpan(c.seconds), c.want) << c.seconds;
}

TEST_F(QueueToolsTest, ListingShowsEachRecipientWithItsStateAndSkipsHalfWrittenIndexes) {
    // Read once, before the files are written, and passed to the formatter later: the retry time
    // is then exactly 3600 seconds ahead and shows as 1h00m, however long the test takes.
    const int64_t now = platform::UnixSeconds();
    // One recipient of each kind: bob was deferred, carol has no line in the state, and dave was
    // refused for good.
    WriteEntry("a.txt", "bob@remote.test\r\ncarol@remote.test\r\ndave@remote.test\r\n",
               "attempts 2\r\nnext " + std::to_string(now + 3600) +
                   "\r\nlast:bob@remote.test 451 4.2.1 mailbox busy\r\n"
                   "failed:dave@remote.test 550 5.1.1 no such user\r\n");
    WriteHost("tolvane/queue/index/b.txt", "erin@far.test\r\n");  // no copy (yet)
    WriteHost("tolvane/queue/index/c.txt_tmp_", "frank@far.test\r\n");

    std::vector<QueueListEntry> entries;
    std::string error;
    ASSERT_TRUE(ReadQueue(settings_, entries, error)) << error;
    // An index without a copy is still listed, marked incomplete; a name with the temporary suffix
    // is left out altogether.
    ASSERT_EQ(entries.size(), 2u);
    const QueueListEntry& a = entries[0];
    EXPECT_EQ(a.name, "a.txt");
    EXPECT_TRUE(a.complete);
    EXPECT_EQ(a.sender, "alice@local.test");
    EXPECT_EQ(a.size, static_cast<int64_t>(std::string(kCopy).size()));
    EXPECT_EQ(a.attempts, 2u);
    ASSERT_EQ(a.recipients.size(), 3u);
    EXPECT_EQ(a.recipients[0].lastError, "451 4.2.1 mailbox busy");
    EXPECT_EQ(a.recipients[1].lastError, "");
    // The failed: key, as opposed to last:, is what marks a recipient as refused.
    EXPECT_TRUE(a.recipients[2].refused);
    EXPECT_FALSE(entries[1].complete);

    const std::string text = FormatQueueListing(entries, now);
    // The first line of a.txt is looked for in two pieces, around the byte count, so this list
    // need not change with the text of the copy. The total of 4 recipients is 3 of a.txt and 1 of
    // b.txt.
    for (const char* want : {
             "a.txt  age 0s  ",
             " bytes  from <alice@local.test>\n",
             "    bob@remote.test  next try in 1h00m  last error: 451 4.2.1 mailbox busy\n",
             "    carol@remote.test  next try in 1h00m  not tried yet\n",
             "    dave@remote.test  refused, bounce due: 550 5.1.1 no such user\n",
             "b.txt  age 0s  (no message copy: being written or undone)\n",
             "    erin@far.test  next try now  not tried yet\n",
             "2 entries, 4 recipients.\n",
         }) {
        EXPECT_NE(text.find(want), std::string::npos) << "missing: " << want << "\nin:\n" << text;
    }
    EXPECT_EQ(text.find("c.txt"), std::string::npos) << text;
    EXPECT_EQ(FormatQueueListing({}, now), "Queue is empty.\n");
}

// Names, addresses and replies are shown as the queue files hold them, and those can contain any
// byte. An escape sequence would act on the terminal, and a carriage return or newline would break
// one recipient's row into what looks like several. Each such byte becomes one question mark, so
// the length of the text is kept.
TEST(FormatQueueListing, WritesNoControlByteFromTheQueueFiles) {
    QueueListEntry e;
    e.name = "x\x1b]0;title\x07.txt";
    e.sender = "eve\x1b[2J@far.test";
    e.senderKnown = true;
    e.size = 10;
    QueuedRecipient deferred;
    deferred.address = "bob\r@remote.test";
    // Besides the carriage return and escape, this holds 0x9b, a control byte above the ASCII
    // range, and 0x7f, which is not below 32; a check for low values alone would let both through.
    deferred.lastError = "451 busy\rfailed:boss@greylist.test injected\x1b[31m\x9b\x7f";
    QueuedRecipient refused;
    refused.address = "boss@greylist.test";
    refused.refused = true;
    refused.lastError = "550 no\nsuch\tuser";
    e.recipients = {deferred, refused};

    // With time 0 and the record's times left at their defaults, the age is 0s and the retry is
    // due now.
    const std::string text = FormatQueueListing({e}, 0);
    for (const char c : text) {
        // Plain char may be signed; as unsigned, 0x9b compares and prints as 155.
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(c == '\n' || (byte >= 32 && byte < 127)) << static_cast<int>(byte) << text;
    }
    for (const char* want : {
             "x?]0;title?.txt  age 0s  10 bytes  from <eve?[2J@far.test>\n",
             "    bob?@remote.test  next try now  last error: 451 busy?failed:boss@greylist.test "
             "injected?[31m??\n",
             "    boss@greylist.test  refused, bounce due: 550 no?such?user\n",
         }) {
        EXPECT_NE(text.find(want), std::string::npos) << "missing: " << want << "\nin:\n" << text;
    }
}

TEST_F(QueueToolsTest, DeleteRemovesEveryFileOfTheEntryUnderItsLock) {
    WriteEntry("a.txt", "bob@remote.test\r\n", "attempts 1\r\n");
    WriteEntry("b.txt", "bob@remote.test\r\n", "");
    EXPECT_EQ(DeleteQueueEntry(settings_, "a.txt", log_), DeleteOutcome::Deleted);
    EXPECT_EQ(Names(Host("tolvane/queue")), (std::vector<std::string>{"b.txt", "index"}));
    EXPECT_EQ(Names(Host("tolvane/queue/index")), std::vector<std::string>{"b.txt"});

    // a.txt was valid a moment ago and is now simply absent. The other names are rejected for
    // their form, even index/b.txt, which would lead to a file that exists.
    const struct {
        const char* name;
        DeleteOutcome want;
    } refused[] = {{"a.txt", DeleteOutcome::NoSuchEntry},
                   {"..", DeleteOutcome::BadName},
                   {"index/b.txt", DeleteOutcome::BadName},
                   {"..\\config.txt", DeleteOutcome::BadName},
                   {"", DeleteOutcome::BadName}};
    for (const auto& r : refused) {
        EXPECT_EQ(DeleteQueueEntry(settings_, r.name, log_), r.want) << r.name;
    }
}

TEST_F(QueueToolsTest, DeleteLeavesAnEntryThatIsBeingDeliveredOrWritten) {
    WriteEntry("busy.txt", "bob@remote.test\r\n", "");
    EntryLock held;
    // The lock is taken on the copy's path, the same one a delivery would use, so the deletion
    // meets it as Busy.
    ASSERT_EQ(held.TryTake("\\tolvane\\queue\\busy.txt"), EntryLock::Result::Taken);
    EXPECT_EQ(DeleteQueueEntry(settings_, "busy.txt", log_), DeleteOutcome::Busy);
    EXPECT_TRUE(ExistsHost("tolvane/queue/busy.txt"));
    held.Release();
    EXPECT_EQ(DeleteQueueEntry(settings_, "busy.txt", log_), DeleteOutcome::Deleted);

    // With no copy there is nothing to lock, so the index alone tells that a message may still be
    // arriving. Deleting it would leave the later copy without recipients.
    WriteHost("tolvane/queue/index/new.txt", "bob@remote.test\r\n");
    EXPECT_EQ(DeleteQueueEntry(settings_, "new.txt", log_), DeleteOutcome::BeingWritten);
    EXPECT_TRUE(ExistsHost("tolvane/queue/index/new.txt"));
}

}  // namespace

TEST_F(QueueToolsTest, AWordNamesEntriesByLoggedIdByNameOrAll) {
    WriteEntry("a.txt", "bob@remote.test\r\n", "");
    WriteEntry("b.txt", "bob@remote.test\r\n", "");
    // A word that matches nothing is handed on unchanged and the call still succeeds. That
    // includes "..", which DeleteQueueEntry then turns down as BadName.
    const struct {
        const char* word;
        std::vector<std::string> want;
    } cases[] = {
        {"a", {"a.txt"}},      // the id as the log writes it
        {"a.txt", {"a.txt"}},  // the name as --list shows it
        {"ALL", {"a.txt", "b.txt"}},
        {"c", {"c"}},  // nothing of that id: reported by the tool as given
        {"..", {".."}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        std::string error;
        ASSERT_TRUE(EntriesNamed(settings_, c.word, names, error)) << error;
        EXPECT_EQ(names, c.want) << c.word;
    }
}

TEST_F(QueueToolsTest, BulkDeletionBySenderAndByRecipient) {
    WriteEntry("a.txt", "bob@remote.test\r\ncarol@remote.test\r\n",
               "failed:bob@remote.test 550 no\r\nlast:carol@remote.test 451 busy\r\n");
    WriteEntry("b.txt", "BOB@remote.test\r\n", "");
    WriteHost("tolvane/queue/index/c.txt", "dan@remote.test\r\n");
    WriteHost("tolvane/queue/c.txt", "Return-Path: <>\r\n\r\nbounce\r\n");

    BulkOutcome outcome;
    ASSERT_TRUE(DeleteRecipientEverywhere(settings_, "bob@Remote.test", log_, outcome));
    // Entries are counted whether they shrank or went: a.txt lost one of two recipients, b.txt its
    // last.
    EXPECT_EQ(outcome.changed, 2);
    // a.txt keeps carol and what its state says of her; b.txt had nobody else and is gone.
    EXPECT_EQ(ReadHost("tolvane/queue/index/a.txt"), "carol@remote.test\r\n");
    // The failed: line has to go with its recipient, or the state would still speak of a refusal
    // for an address no longer listed.
    EXPECT_EQ(ReadHost("tolvane/queue/a.txt.state"), "last:carol@remote.test 451 busy\r\n");
    EXPECT_FALSE(ExistsHost("tolvane/queue/b.txt"));
    EXPECT_FALSE(ExistsHost("tolvane/queue/index/b.txt"));

    ASSERT_TRUE(DeleteEntriesFrom(settings_, "<>", log_, outcome));  // the bounces
    // The same outcome object gave 2 before, so each call starts its count afresh.
    EXPECT_EQ(outcome.changed, 1);
    EXPECT_FALSE(ExistsHost("tolvane/queue/c.txt"));
    ASSERT_TRUE(DeleteEntriesFrom(settings_, "ALICE@local.test", log_, outcome));
    // b.txt, also from alice, went with its only recipient, which leaves a.txt alone.
    EXPECT_EQ(outcome.changed, 1);
    EXPECT_EQ(Names(Host("tolvane/queue")), std::vector<std::string>{"index"});
}

TEST_F(QueueToolsTest, AHeldEntryIsListedAsHeldAndReleasedDueAtOnce) {
    const int64_t now = platform::UnixSeconds();
    // The retry time is an hour away so that the release can be seen to bring it forward.
    WriteEntry("h.txt", "bob@remote.test\r\n", "next " + std::to_string(now + 3600) + "\r\n");
    EXPECT_EQ(SetEntryHeld(settings_, "h.txt", true, log_), HoldOutcome::Changed);
    EXPECT_EQ(SetEntryHeld(settings_, "h.txt", true, log_), HoldOutcome::Unchanged);
    EXPECT_EQ(SetEntryHeld(settings_, "none.txt", true, log_), HoldOutcome::NoSuchEntry);
    EntryLock busy;
    ASSERT_EQ(busy.TryTake("\\tolvane\\queue\\h.txt"), EntryLock::Result::Taken);
    // Busy means nothing was changed: the listing below still finds the entry held.
    EXPECT_EQ(SetEntryHeld(settings_, "h.txt", false, log_), HoldOutcome::Busy);
    busy.Release();

    std::vector<QueueListEntry> entries;
    std::string error;
    ASSERT_TRUE(ReadQueue(settings_, entries, error));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].held);
    const std::string text = FormatQueueListing(entries, now);
    EXPECT_NE(text.find(" from <alice@local.test>  HELD\n"), std::string::npos) << text;
    // The hold takes the place of the retry time in the row, and the command shown uses the id
    // without .txt.
    EXPECT_NE(text.find("    bob@remote.test  held (rundle --release h)  not tried yet\n"),
              std::string::npos)
        << text;

    EXPECT_EQ(SetEntryHeld(settings_, "h.txt", false, log_), HoldOutcome::Changed);
    ASSERT_TRUE(ReadQueue(settings_, entries, error));
    // The first record is the new one only because ReadQueue replaces what the vector held.
    EXPECT_FALSE(entries[0].held);
    EXPECT_EQ(entries[0].nextTry, 0);
    // Releasing keeps a trace of the hold in the state file. Only the key is checked, not its
    // number.
    EXPECT_NE(ReadHost("tolvane/queue/h.txt.state").find("heldseconds "), std::string::npos);
}
