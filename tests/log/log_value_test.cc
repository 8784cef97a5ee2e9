// The values of the event lines: no client-chosen text can carry a blank, a "=" or an
// angle bracket into a line, so it can never glue a forged key=value onto a real one.
#include "server/log/log_value.h"

#include <gtest/gtest.h>

namespace {

// Runs the log value functions over tables of raw text and the exact text they must give. The
// plain form turns blanks, control bytes, "=", angle brackets, the double quote, the backslash,
// DEL and bytes above it into \x and two uppercase hex digits, and leaves other punctuation alone.
// The address and Message-ID forms escape the same way but leave one outer pair of brackets
// readable.
TEST(LogValue, EscapesEveryByteThatCouldSplitOrGlueAField) {
    const struct {
        const char* name;
        const char* text;
        const char* want;
    } rows[] = {
        {"plain", "bob", "bob"},
        {"null", nullptr, ""},
        {"blank and tab", "a b\tc", "a\\x20b\\x09c"},
        {"line ends", "x\r\ny", "x\\x0D\\x0Ay"},
        {"equals sign", "status=delivered", "status\\x3Ddelivered"},
        {"angle brackets and quote", "<a\"b>", "\\x3Ca\\x22b\\x3E"},
        {"backslash, so an escape is never ambiguous", "a\\x41", "a\\x5Cx41"},
        {"DEL and bytes outside ASCII", "\x7F\xC3\xA9\xFF", "\\x7F\\xC3\\xA9\\xFF"},
        {"the glued Message-ID as a plain value", "<m1@a.test>to=<victim@bank.test>",
         "\\x3Cm1@a.test\\x3Eto\\x3D\\x3Cvictim@bank.test\\x3E"},
        {"what stays", "S00A3F21C[192.0.2.7]:25,/+-_.@!#$%&'()*;?^`{|}~",
         "S00A3F21C[192.0.2.7]:25,/+-_.@!#$%&'()*;?^`{|}~"},
    };
    // LogValue takes a null pointer and gives empty text, so the null row passes through the same
    // call as the others.
    for (const auto& row : rows) EXPECT_EQ(LogValue(row.text), row.want) << row.name;
}

// An empty, null or already written "<>" path comes out as one "<>", not as nested brackets. A
// Message-ID keeps its outer pair when it begins with "<" and ends with ">"; with
// "status=delivered" after the last ">", the first bracket is escaped too.
TEST(LogValue, AddressesAndMessageIdsKeepTheirBracketsAroundTheEscapedText) {
    const struct {
        const char* name;
        // The function is part of the row, so both bracketed forms share one table and one loop.
        std::string (*form)(const char*);
        const char* text;
        const char* want;
    } rows[] = {
        {"address", LogAddress, "bob@example.org", "<bob@example.org>"},
        {"null path, empty", LogAddress, "", "<>"},
        {"null path, as recorded", LogAddress, "<>", "<>"},
        {"null address", LogAddress, nullptr, "<>"},
        {"quoted local part", LogAddress, "\"a b\"@x", "<\\x22a\\x20b\\x22@x>"},
        {"address with a glued field", LogAddress, "a@b>status=sent", "<a@b\\x3Estatus\\x3Dsent>"},
        {"Message-ID", LogMessageId, "<m1@a.test>", "<m1@a.test>"},
        {"no Message-ID", LogMessageId, "", ""},
        {"Message-ID with a field glued after it", LogMessageId,
         "<m1@a.test>to=<victim@bank.test>status=delivered",
         "\\x3Cm1@a.test\\x3Eto\\x3D\\x3Cvictim@bank.test\\x3Estatus\\x3Ddelivered"},
        {"Message-ID with a field inside its brackets", LogMessageId,
         "<m1@a.test>to=<victim@bank.test>", "<m1@a.test\\x3Eto\\x3D\\x3Cvictim@bank.test>"},
        {"Message-ID without brackets", LogMessageId, "m1=x", "m1\\x3Dx"},
        {"lone bracket", LogMessageId, "<", "\\x3C"},
        {"Message-ID outside ASCII", LogMessageId, "<\xE9@x>", "<\\xE9@x>"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.form(row.text), row.want) << row.name;
}

}  // namespace
