/*
 * Feeds text to the encoder that prepares a message for SMTP's DATA phase and compares the whole
 * output. The encoder remembers between Feed calls whether it stands at a line start or just after
 * a CR, so the result must not depend on where the pieces are cut. Finish ends an open last line
 * and resets that memory.
 */
#include "rundle/data_encoder.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct EncodeCase {
    const char* name;
    std::vector<std::string> pieces;  // fed one after another
    std::string want;
};

TEST(DataEncoder, LineEndsBecomeCrLfAndLeadingDotsAreDoubled) {
    const EncodeCase cases[] = {
        {"crlf kept", {"a\r\nb\r\n"}, "a\r\nb\r\n"},
        {"bare lf", {"a\nb\n"}, "a\r\nb\r\n"},
        {"bare cr", {"a\rb\r"}, "a\r\nb\r\n"},
        {"lf cr is two line ends", {"a\n\rb"}, "a\r\n\r\nb\r\n"},
        {"cr cr lf is two line ends", {"a\r\r\nb"}, "a\r\n\r\nb\r\n"},
        {"empty lines kept", {"\r\n\r\n"}, "\r\n\r\n"},
        {"dot line", {".\r\n"}, "..\r\n"},
        {"dot at start of text and after each kind of end",
         {".a\n.b\r.c\r\n.d"},
         "..a\r\n..b\r\n..c\r\n..d\r\n"},
        {"dot inside a line untouched", {"a.b\r\n"}, "a.b\r\n"},
        {"last line without end is ended", {"tail"}, "tail\r\n"},
        {"cr lf split over two pieces", {"a\r", "\nb"}, "a\r\nb\r\n"},
        {"dot after a split line end", {"a\r", "\n.", "x"}, "a\r\n..x\r\n"},
        {"nothing", {}, ""},
    };
    for (const EncodeCase& c : cases) {
        DataEncoder encoder;
        std::string got;
        // Output is appended to got, so the pieces add up to one text. With no pieces, Finish
        // alone must add nothing.
        for (const std::string& piece : c.pieces) encoder.Feed(piece.data(), piece.size(), got);
        encoder.Finish(got);
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST(DataEncoder, FinishStartsAFreshText) {
    DataEncoder encoder;
    std::string got;
    // The CR has already ended the line; without the reset in Finish, the next LF would be
    // swallowed as its second half.
    encoder.Feed("a\r", 2, got);
    encoder.Finish(got);
    encoder.Feed("\n.b", 3, got);  // the LF belongs to the new text: an empty line
    encoder.Finish(got);
    EXPECT_EQ(got, "a\r\n\r\n..b\r\n");
}

}  // namespace
