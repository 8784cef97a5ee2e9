// The message as sendmail reads it, takes recipients from it and sends it in DATA form.
#include "sendmail/message_text.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using List = std::vector<std::string>;

// Runs ReadMessage on a temporary file holding the input. If rest is given, it receives what is
// still unread afterwards, up to 256 bytes.
std::string Read(const std::string& input, bool ignoreDots, std::string* rest = nullptr) {
    std::FILE* file = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), file);
    // Moves back to the start; without it the read would begin behind the text just written.
    std::rewind(file);
    std::string message;
    EXPECT_TRUE(ReadMessage(file, ignoreDots, message));
    if (rest != nullptr) {
        char buffer[256] = {};
        rest->assign(buffer, std::fread(buffer, 1, sizeof buffer, file));
    }
    std::fclose(file);
    return message;
}

// Only a line that is exactly "." ends the input; ". " and ".." are ordinary lines. The text is
// kept as read, so ".." does not lose a dot and line ends are not converted.
TEST(MessageText, DotLineEndsInputOnlyWithoutI) {
    struct Row {
        const char* input;
        bool ignoreDots;
        const char* message;
    };
    const Row rows[] = {
        {"a\n.\nb\n", false, "a\n"},
        {"a\r\n.\r\nb\r\n", false, "a\r\n"},
        {"a\n.", false, "a\n"},  // a final "." without a line end
        {"a\n..\nb\n", false, "a\n..\nb\n"},
        {"a\n. \nb\n", false, "a\n. \nb\n"},
        {"a\n.\nb\n", true, "a\n.\nb\n"},
        {"", false, ""},
        {"no line end", false, "no line end"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Read(row.input, row.ignoreDots), row.message) << row.input;
    }
    // Reading must stop right behind the dot line, so the caller can still read what follows from
    // the same stream.
    std::string rest;
    Read("a\n.\nleft for the caller\n", false, &rest);
    EXPECT_EQ(rest, "left for the caller\n");
}

TEST(MessageText, RecipientsFromTheHeader) {
    struct Row {
        const char* message;
        List recipients;
    };
    const Row rows[] = {
        {"To: a@x.org\nSubject: s\n\nTo: body@x.org\n", {"a@x.org"}},
        {"to: a@x.org, b@x.org\nCC: c@x.org\nbcc: d@x.org\n\n",
         {"a@x.org", "b@x.org", "c@x.org", "d@x.org"}},
        {"To: \"Smith, Ann\" <ann@x.org>, Bob <bob@x.org>\n\n", {"ann@x.org", "bob@x.org"}},
        {"To: ann@x.org (Ann, the boss), bob@x.org\n\n", {"ann@x.org", "bob@x.org"}},
        {"To: a@x.org,\n  b@x.org,\n\tc@y.org\nSubject: s\n\n", {"a@x.org", "b@x.org", "c@y.org"}},
        {"To: a@x.org,\r\n b@x.org\r\n\r\n", {"a@x.org", "b@x.org"}},
        {"To: team: a@x.org, b@x.org;, c@x.org\n\n", {"a@x.org", "b@x.org", "c@x.org"}},
        {"To: undisclosed-recipients:;\nBcc: hidden@x.org\n\n", {"hidden@x.org"}},
        {"To: root\n\n", {"root"}},
        {"Subject: none\n\nTo: body@x.org\n", {}},
        {"Resent-To: r@x.org\nX-To: x@x.org\n\n", {}},
        {"Hello\nTo: a@x.org\n", {}},  // no header at all
    };
    for (const Row& row : rows) {
        EXPECT_EQ(HeaderRecipients(row.message), row.recipients) << row.message;
    }
}

TEST(MessageText, BccIsRemovedWithItsFoldedLines) {
    EXPECT_EQ(WithoutBcc("To: a@x.org\nBcc: b@x.org,\n  c@x.org\nSubject: s\n\nBcc: body\n"),
              "To: a@x.org\nSubject: s\n\nBcc: body\n");
    EXPECT_EQ(WithoutBcc("BCC: b@x.org\r\nTo: a@x.org\r\n\r\nhi\r\n"), "To: a@x.org\r\n\r\nhi\r\n");
    EXPECT_EQ(WithoutBcc("To: a@x.org\n\nhi\n"), "To: a@x.org\n\nhi\n");
}

TEST(MessageText, FromField) {
    EXPECT_TRUE(HasField("Subject: s\nfrom: a@x.org\n\n", "from"));
    EXPECT_FALSE(HasField("Subject: s\n\nFrom: a@x.org\n", "from"));
    // The whole field name has to match, so Fromage is not taken for From.
    EXPECT_FALSE(HasField("Subject: s\nFromage: x\n\n", "from"));
    EXPECT_EQ(FromField("a@x.org", ""), "From: a@x.org");
    EXPECT_EQ(FromField("a@x.org", "Cron Daemon"), "From: \"Cron Daemon\" <a@x.org>");
    // The name is A "B" \C; inside the quoted form its quotes and its backslash each get a
    // backslash in front.
    EXPECT_EQ(FromField("a@x.org", "A \"B\" \\C"), "From: \"A \\\"B\\\" \\\\C\" <a@x.org>");
    // A name cannot add fields.
    EXPECT_EQ(FromField("a@x.org", "x\r\nBcc: evil@x.org"),
              "From: \"x  Bcc: evil@x.org\" <a@x.org>");
}

// All line ends become CR LF, a missing last one is added, and a line starting with a dot gets
// another, so ".." is sent as "..." and cannot end the data early. The closing "." line follows
// even for an empty message. An added field goes in front of the header; if the text has no
// header, as in "hi there", a blank line is put between the two.
TEST(MessageText, DataForm) {
    struct Row {
        const char* message;
        const char* from;
        const char* data;
    };
    const Row rows[] = {
        {"Subject: s\n\nhi\n", "", "Subject: s\r\n\r\nhi\r\n.\r\n"},
        {"Subject: s\r\n\r\nhi\r\n", "", "Subject: s\r\n\r\nhi\r\n.\r\n"},
        {"Subject: s\n\nno end", "", "Subject: s\r\n\r\nno end\r\n.\r\n"},
        {"Subject: s\n\n.\n..\n.x\n", "", "Subject: s\r\n\r\n..\r\n...\r\n..x\r\n.\r\n"},
        {"Subject: s\n\nhi\n", "From: a@x.org", "From: a@x.org\r\nSubject: s\r\n\r\nhi\r\n.\r\n"},
        {"\nbody only\n", "From: a@x.org", "From: a@x.org\r\n\r\nbody only\r\n.\r\n"},
        {"hi there\n", "From: a@x.org", "From: a@x.org\r\n\r\nhi there\r\n.\r\n"},
        {"", "", ".\r\n"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> added;
        // An empty from column means that no field is added at all, not that an empty one is.
        if (row.from[0] != 0) added.emplace_back(row.from);
        EXPECT_EQ(DataForm(row.message, added), row.data) << row.message;
    }
}

TEST(MessageText, UsableAddress) {
    for (const char* good : {"a@x.org", "root", "-x@y"}) EXPECT_TRUE(UsableAddress(good)) << good;
    for (const char* bad :
         {"", "a b@x.org", "a@x.org>\r\nRCPT TO:<b@x.org", "<a@x.org>", "a\t@x", "a\x7f@x"}) {
        EXPECT_FALSE(UsableAddress(bad)) << bad;
    }
    // Length is limited too: 257 characters are too many, whatever they are.
    EXPECT_FALSE(UsableAddress(std::string(257, 'a')));
}

}  // namespace
