// The header section reader every intake reader shares: where the section ends whatever
// the pieces, which lines are fields and folds, and the size bound.
#include "server/mailauth/header_section.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Read {
    bool complete = false;
    bool tooLarge = false;
    std::string fault;
    std::vector<std::string> fields;  // "name|text" of each field
    std::string body;
};

// Feeds `message` in pieces of `piece` bytes, then says the input ended.
Read ReadInPieces(const std::string& message, size_t piece, size_t limit = 4096) {
    HeaderSection header(limit);
    Read read;
    for (size_t at = 0; at < message.size(); at += piece)
        header.Feed(std::string_view(message).substr(at, piece),
                    [&read](std::string_view body) { read.body.append(body); });
    header.EndOfInput();
    read.complete = header.Complete();
    read.tooLarge = header.TooLarge();
    read.fault = header.Fault();
    for (const HeaderField& field : header.Fields())
        read.fields.push_back(field.name + "|" + std::string(header.FieldText(field)));
    return read;
}

TEST(HeaderSection, SplitsFieldsTheSameWhereverPiecesEnd) {
    struct Case {
        const char* name;
        std::string message;
        std::vector<std::string> fields;
        std::string body;
        std::string fault;
    };
    const Case cases[] = {
        {"plain",
         "From: a@b\r\nTo: c@d\r\n\r\nhi\r\n",
         {"from|From: a@b", "to|To: c@d"},
         "hi\r\n",
         ""},
        {"folded lines stay with their field",
         "Subject: one\r\n two\r\n\tthree\r\nX: y\r\n\r\n",
         {"subject|Subject: one\r\n two\r\n\tthree", "x|X: y"},
         "",
         ""},
        {"name case lowered, blanks before the colon allowed",
         "DKIM-Signature : v=1\r\n\r\nb",
         {"dkim-signature|DKIM-Signature : v=1"},
         "b",
         ""},
        {"bare LF is no line end", "A: 1\nB: 2\r\n\r\n", {"a|A: 1\nB: 2"}, "", ""},
        {"bare CR is no line end", "A: 1\rB: 2\r\n\r\n", {"a|A: 1\rB: 2"}, "", ""},
        {"8-bit bytes in a value",
         "Subject: \xc3\xa4\xff\r\n\r\n\xfe",
         {"subject|Subject: \xc3\xa4\xff"},
         "\xfe",
         ""},
        {"8-bit byte in a name", "N\xe4me: x\r\n\r\n", {}, "", "a header line has no colon"},
        {"no colon",
         "From: a@b\r\njunk\r\n\r\n",
         {"from|From: a@b"},
         "",
         "a header line has no colon"},
        {"starts with a fold",
         " x: y\r\n\r\n",
         {},
         "",
         "the header section starts with a folded line"},
        {"no header at all", "\r\nbody\r\n", {}, "body\r\n", ""},
        {"message that is all header", "A: 1\r\nB: 2\r\n", {"a|A: 1", "b|B: 2"}, "", ""},
        {"empty line inside the body stays there",
         "A: 1\r\n\r\nx\r\n\r\nB: 2\r\n",
         {"a|A: 1"},
         "x\r\n\r\nB: 2\r\n",
         ""},
    };
    for (const Case& c : cases) {
        for (size_t piece : {c.message.size() + 1, size_t{1}, size_t{2}, size_t{3}, size_t{5}}) {
            const Read read = ReadInPieces(c.message, piece);
            EXPECT_TRUE(read.complete) << c.name << " piece " << piece;
            EXPECT_FALSE(read.tooLarge) << c.name;
            EXPECT_EQ(read.fault, c.fault) << c.name << " piece " << piece;
            EXPECT_EQ(read.fields, c.fields) << c.name << " piece " << piece;
            EXPECT_EQ(read.body, c.body) << c.name << " piece " << piece;
        }
    }
}

// The section counts up to the line end of its last field; the empty line is not counted.
TEST(HeaderSection, SectionOfTheLimitFitsAndOneByteMoreDoesNot) {
    const size_t limit = 64;
    const std::string field = "X: " + std::string(limit - 5, 'v') + "\r\n";  // limit bytes
    ASSERT_EQ(field.size(), limit);
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1000}}) {
        Read fits = ReadInPieces(field + "\r\nbody", piece, limit);
        EXPECT_TRUE(fits.complete) << piece;
        EXPECT_FALSE(fits.tooLarge) << piece;
        EXPECT_EQ(fits.body, "body") << piece;
        ASSERT_EQ(fits.fields.size(), 1u) << piece;

        Read over = ReadInPieces("Y" + field + "\r\nbody", piece, limit);
        EXPECT_FALSE(over.complete) << piece;
        EXPECT_TRUE(over.tooLarge) << piece;
        EXPECT_TRUE(over.fields.empty()) << piece;
        EXPECT_EQ(over.body, "") << piece;  // nothing is passed on once too large
    }
    // Without an empty line in sight the section is given up as soon as it passes the bound.
    Read endless = ReadInPieces(std::string(limit + 10, 'h'), 1, limit);
    EXPECT_TRUE(endless.tooLarge);
}

}  // namespace
