// The From rule of mail users hand in: the addresses a From field names (the ones a reader
// is shown included), the judgement against a user's own addresses, and the header watch
// that gathers From fields and sees recipient fields as the lines go by in pieces.
#include "server/smtp/submission_rules.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/key_value_file.h"

#include "server/support/mail_address.h"

#include "fixtures/temp_device_root.h"

namespace {

using Addresses = std::vector<std::string>;

// Which MAIL FROM a logged-in user may give on a submission port: the address as the
// session takes it from the command (a bare name gets "@ME", "<>" stays "<>") judged by
// SenderOwnedBy, with accepted.example accepted and a sender file on the device.
class SenderOwnership : public TempServerRoot {
  protected:
    void SetUp() override {
        TempServerRoot::SetUp();
        ASSERT_TRUE(accepted_.Set("accepted.example", ""));
    }

    bool MaySendAs(const char* user, const char* mailFrom) const {
        char address[kMailAddressMax + 1];
        if (!ParseMailAddress(address, sizeof address, mailFrom, "localhost")) return false;
        return SenderOwnedBy(user, address[0] == 0 ? "<>" : address, "localhost", accepted_,
                             kSenderFile);
    }

    static constexpr char kSenderFile[] = "\\tolvane\\senderaddresses.txt";
    KeyValueFile accepted_;
};

TEST_F(SenderOwnership, AUserSendsOnlyAsItsOwnAddresses) {
    WriteHost("tolvane/senderaddresses.txt",
              "# extra sender addresses\r\n"
              "bob  bob.extra@work.example\r\n"
              "carol carol.extra@work.example <c@work.example>\r\n"
              "BOB @team.example\r\n");
    struct Row {
        const char* mailFrom;
        bool owned;
    };
    const Row rows[] = {
        {"<bob@localhost>", true},
        {"<BOB@LocalHost>", true},              // letter case ignored in both parts
        {"<bob>", true},                        // a bare name is bob@ME
        {"<bob@accepted.example>", true},       // an accepted domain
        {"<bob.extra@work.example>", true},     // listed for bob in the sender file
        {"bob.extra@work.example", true},       // without brackets
        {"<anyone@team.example>", true},        // "@domain" for bob, user name A-Z folded
        {"<carol@localhost>", false},           // another user
        {"<carol.extra@work.example>", false},  // listed for carol only
        {"<bob@elsewhere.org>", false},         // a foreign domain
        {"<bob@sub.accepted.example>", false},  // below an accepted domain
        {"<anyone@sub.team.example>", false},   // below a listed domain
        {"<>", false},                          // users send no bounces
    };
    for (const Row& row : rows)
        EXPECT_EQ(MaySendAs("bob", row.mailFrom), row.owned) << row.mailFrom;
}

TEST_F(SenderOwnership, AMissingSenderFileListsNothing) {
    EXPECT_FALSE(MaySendAs("bob", "<bob.extra@work.example>"));
    EXPECT_TRUE(MaySendAs("bob", "<bob@localhost>"));
}

TEST(ReadFromField, FindsTheAddressesAndWhatTheReaderIsShown) {
    struct Row {
        const char* value;
        Addresses mailboxes;
        Addresses shown;
    } rows[] = {
        {"bob@localhost", {"bob@localhost"}, {}},
        {"  Bob Smith\t<bob@localhost> (home)", {"bob@localhost"}, {}},
        {"Bob\r\n <bob@localhost>", {"bob@localhost"}, {}},
        {"\"Smith, Bob\" <bob@a.example>, carol@b.example",
         {"bob@a.example", "carol@b.example"},
         {}},
        {"\"john doe\"@example.org", {"\"john doe\"@example.org"}, {}},
        // What a naive reader would take for the sender stands outside the brackets.
        {"\"bob@localhost\" <carol@localhost>", {"carol@localhost"}, {"bob@localhost"}},
        {"bob@localhost <carol@localhost>", {"carol@localhost"}, {"bob@localhost"}},
        {"carol@localhost (bob@localhost)", {"carol@localhost"}, {"bob@localhost"}},
        {"\"The CEO 'ceo@other.example'\" <bob@localhost>",
         {"bob@localhost"},
         {"ceo@other.example"}},
        {"Bob @ home <bob@localhost>", {"bob@localhost"}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        const FromFieldAddresses read = ReadFromField(row.value);
        ASSERT_TRUE(read.readable);
        EXPECT_EQ(read.mailboxes, row.mailboxes);
        EXPECT_EQ(read.shown, row.shown);
    }
}

TEST(ReadFromField, RefusesWhatCannotBeReadAsAddresses) {
    for (const char* value :
         {"", "  ", "Bob", "bob@", "@localhost", "<bob@localhost", "bob@localhost>", "<a@b> <c@d>",
          "<a@b> trailing", "team: a@b;", "undisclosed-recipients:;", "\"open <bob@localhost>",
          "(open <bob@localhost>", "<@route:bob@localhost>", "bob @localhost",
          "<bob@local host>"}) {
        SCOPED_TRACE(value);
        EXPECT_FALSE(ReadFromField(value).readable);
    }
}

TEST(JudgeHeaderFrom, EveryAddressMustBeTheUsers) {
    KeyValueFile accepted;
    ASSERT_TRUE(accepted.Set("accepted.example", ""));
    struct Row {
        const char* name;
        Addresses fields;
        HeaderFromVerdict verdict;
        std::string address;
    } rows[] = {
        {"no From field", {}, HeaderFromVerdict::NoFrom, ""},
        {"own, letter case ignored", {"Bob <BOB@LocalHost>"}, HeaderFromVerdict::Owned, ""},
        {"several own", {"bob@localhost, bob@accepted.example"}, HeaderFromVerdict::Owned, ""},
        {"another user in the list",
         {"bob@localhost, carol@localhost"},
         HeaderFromVerdict::NotOwned,
         "carol@localhost"},
        {"another user in a second field",
         {"bob@localhost", "carol@localhost"},
         HeaderFromVerdict::NotOwned,
         "carol@localhost"},
        {"another address shown",
         {"\"ceo@other.example\" <bob@localhost>"},
         HeaderFromVerdict::NotOwned,
         "ceo@other.example"},
        {"below an accepted domain",
         {"bob@sub.accepted.example"},
         HeaderFromVerdict::NotOwned,
         "bob@sub.accepted.example"},
        {"unreadable", {"bob@localhost", "<bob@localhost"}, HeaderFromVerdict::Unreadable, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const HeaderFromJudgement judged =
            JudgeHeaderFrom(row.fields, "bob", "localhost", accepted, "");
        EXPECT_EQ(judged.verdict, row.verdict);
        EXPECT_EQ(judged.address, row.address);
    }
}

// Feeds `message` to a watch as the session does: each line in pieces of at most
// `pieceSize` bytes, its start held back until Judge decides, the rest handed to Continue.
HeaderWatch Watch(const std::string& message, size_t pieceSize) {
    HeaderWatch watch;
    watch.Reset();
    size_t start = 0;
    while (start < message.size() && watch.InHeader()) {
        size_t end = message.find("\r\n", start);
        if (end == std::string::npos) end = message.size();
        std::string held;
        bool judged = false;
        size_t at = start;
        do {
            const size_t length = std::min(pieceSize, end - at);
            if (judged) {
                watch.Continue(message.data() + at, length);
            } else {
                held.append(message, at, length);
                judged = watch.Judge(held.data(), held.size(), at + length == end) !=
                         HeaderWatch::Verdict::Undecided;
            }
            at += length;
        } while (at < end);
        start = end + 2;
    }
    return watch;
}

TEST(HeaderWatch, GathersFromFieldsAndSeesRecipientFields) {
    const std::string message =
        "Subject: x\r\nFROM: Bob\r\n\t<bob@localhost>\r\nX-From: not@this\r\nCC: carol@x\r\n"
        "From: second@field\r\n\r\nFrom: body@line\r\nTo: body@line\r\n";
    for (size_t pieceSize : {1, 3, 1000}) {
        SCOPED_TRACE(pieceSize);
        const HeaderWatch watch = Watch(message, pieceSize);
        ASSERT_EQ(watch.FromValues().size(), 2u);
        EXPECT_EQ(ReadFromField(watch.FromValues()[0]).mailboxes, Addresses{"bob@localhost"});
        EXPECT_EQ(watch.FromValues()[1], " second@field");
        EXPECT_TRUE(watch.HasRecipientField());
        EXPECT_FALSE(watch.HasDate());
    }
    EXPECT_FALSE(Watch("Resent-To: a@b\r\nX-To: a@b\r\n\r\nTo: a@b\r\n", 1000).HasRecipientField());
    EXPECT_TRUE(Watch("Bcc:\r\n\r\n", 1000).HasRecipientField());
    // A From field too long to keep reads as unreadable, not as the part kept.
    const std::string longFrom = "From: bob@localhost" +
                                 std::string(HeaderWatch::kFromFieldMax, ' ') +
                                 ", carol@localhost\r\n\r\n";
    const HeaderWatch cut = Watch(longFrom, 500);
    ASSERT_EQ(cut.FromValues().size(), 1u);
    EXPECT_FALSE(ReadFromField(cut.FromValues()[0]).readable);
}

TEST(MissingHeaderFields, AddsTheHiddenRecipientsFieldLast) {
    EXPECT_EQ(MissingHeaderFields(false, false, true, "host.example"),
              "To: undisclosed-recipients:;\r\n");
    const std::string all = MissingHeaderFields(true, true, true, "host.example");
    EXPECT_EQ(all.rfind("Date: ", 0), 0u);
    EXPECT_NE(all.find("@host.example>\r\nTo: undisclosed-recipients:;\r\n"), std::string::npos);
    EXPECT_EQ(MissingHeaderFields(false, false, false, "host.example"), "");
}

}  // namespace
