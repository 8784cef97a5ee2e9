/*
 * Checks the doubling of dots at the start of lines, with line ends rewritten or kept according to
 * the LineEnds mode. Stuff feeds a text piece by piece into one DotStuffer and then calls Finish,
 * which settles what the last piece left open. The stuffer carries its line state from one Feed to
 * the next, so the tables also split texts inside a line end.
 */
#include "common/dot_stuffer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using LineEnds = DotStuffer::LineEnds;

struct StuffCase {
    const char* name;
    std::vector<std::string> pieces;  // fed one after another
    std::string want;
};

std::string Stuff(LineEnds lineEnds, const std::vector<std::string>& pieces) {
    DotStuffer stuffer(lineEnds);
    std::string got;
    for (const std::string& piece : pieces) stuffer.Feed(piece.data(), piece.size(), got);
    stuffer.Finish(got);
    return got;
}

// Rundle's queue files: every kind of line end becomes CR LF.
TEST(DotStuffer, AnyLineEndBecomesCrLf) {
    // "a\r" followed by "\nb" must give one line end, so the CR has to be remembered between
    // calls. "a\n\rb" gives two, because only CR followed by LF is a pair.
    const StuffCase cases[] = {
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
    for (const StuffCase& c : cases)
        EXPECT_EQ(Stuff(LineEnds::AnyToCrLf, c.pieces), c.want) << c.name;
}

// Sendmail's input: lines end at LF; a CR elsewhere is part of the line.
TEST(DotStuffer, LfEndsBecomeCrLf) {
    // A CR can be judged only by what follows: before LF it belongs to the line end, before other
    // text it stays, and at Finish it counts as the line end. "\r.x\n" keeps its single dot
    // because the CR already holds the line's first place.
    const StuffCase cases[] = {
        {"bare lf", {"a\nb\n"}, "a\r\nb\r\n"},
        {"crlf kept", {"a\r\nb\r\n"}, "a\r\nb\r\n"},
        {"cr inside a line stays", {"a\rb\n"}, "a\rb\r\n"},
        {"cr cr lf keeps the first cr", {"a\r\r\n"}, "a\r\r\n"},
        {"cr at the start of a line hides a dot", {"\r.x\n"}, "\r.x\r\n"},
        {"dots doubled", {".\n..\n.x\n"}, "..\r\n...\r\n..x\r\n"},
        {"last line ended", {"no end"}, "no end\r\n"},
        {"last cr taken for the line end", {"x\r"}, "x\r\n"},
        {"lone cr is an empty line", {"\r"}, "\r\n"},
        {"crlf split over pieces", {"a\r", "\n.b"}, "a\r\n..b\r\n"},
        {"cr then text split over pieces", {"a\r", "b\n"}, "a\rb\r\n"},
        {"nothing", {}, ""},
    };
    for (const StuffCase& c : cases)
        EXPECT_EQ(Stuff(LineEnds::LfToCrLf, c.pieces), c.want) << c.name;
}

// A stored message sent by POP3: only the dots change.
TEST(DotStuffer, KeptLineEndsChangeNothingButDots) {
    // Finish adds no line end in this mode, so the "d" of the first case stays last. In the pieces
    // "a\n", "." and ".\n" only the first dot starts a line, so two dots become three.
    const StuffCase cases[] = {
        {"bytes as stored", {"a\rb\r\nc\nd"}, "a\rb\r\nc\nd"},
        {"dot after lf only", {".a\r.b\n.c"}, "..a\r.b\n..c"},
        {"dot after a split line end", {"a\n", ".", ".\n"}, "a\n...\n"},
        {"dot line", {".\r\n"}, "..\r\n"},
        {"8-bit bytes and zeros",
         {std::string("\xff\0.\n.\x80", 6)},
         std::string("\xff\0.\n..\x80", 7)},
        {"nothing", {}, ""},
    };
    for (const StuffCase& c : cases) EXPECT_EQ(Stuff(LineEnds::Kept, c.pieces), c.want) << c.name;
}

// Finish must clear the remembered CR; otherwise the LF that opens the second text would be
// swallowed as the rest of a CR LF and the empty line lost.
TEST(DotStuffer, FinishStartsAFreshText) {
    DotStuffer stuffer(LineEnds::AnyToCrLf);
    std::string got;
    stuffer.Feed("a\r", 2, got);
    stuffer.Finish(got);
    stuffer.Feed("\n.b", 3, got);  // the LF belongs to the new text: an empty line
    stuffer.Finish(got);
    EXPECT_EQ(got, "a\r\n\r\n..b\r\n");
}

}  // namespace
