// What rundle keeps of a remote server's text: one line of printable ASCII.
#include "smtpclient/printable_text.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(PrintableLine, EveryByteOutsidePrintableAsciiBecomesAQuestionMark) {
    const struct {
        std::string in;
        const char* want;
    } cases[] = {
        {"250 2.0.0 ok: queued as 4711", "250 2.0.0 ok: queued as 4711"},
        {" !~", " !~"},  // the ends of the printable range stay
        {"451 busy\rfailed:boss@greylist.test injected",
         "451 busy?failed:boss@greylist.test injected"},
        {"a\nb\r\nc", "a?b??c"},
        {"red \x1b[31mtext\x1b[0m", "red ?[31mtext?[0m"},
        {std::string("nul\0tab\tbell\a", 13), "nul?tab?bell?"},
        {"del\x7f", "del?"},
        {"c1 \x9b"
         "2J",
         "c1 ?2J"},                    // CSI of an 8-bit terminal
        {"utf8 \xc2\x9b", "utf8 ??"},  // CSI as UTF-8
        {"caf\xc3\xa9", "caf??"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(PrintableLine(c.in), c.want) << c.in;
}

}  // namespace
