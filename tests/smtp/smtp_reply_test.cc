// Reply lines: default texts, the 80-character cut and the exemption of challenges.
#include "server/smtp/smtp_reply.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/grow_buffer.h"

namespace {

// An expected line is the code, one space and the text, without a line end. The space stays when
// there is no text, as in "221 ". The limit counts the text alone: 81 characters become 80, a line
// of 84 in all, while the 120 of the 334 reply stay.
TEST(SmtpReply, LinesFromDefaultAndOwnTexts) {
    struct Case {
        const char* name;
        int code;
        std::optional<std::string> text;  // nullopt: the default text
        std::string want;
    } cases[] = {
        {"default 250", 250, std::nullopt, "250 Requested mail action okay, completed"},
        {"default 421", 421, std::nullopt,
         "421 Service not available,closing transmission channel"},
        {"default 552", 552, std::nullopt,
         "552 Requested mail action aborted: exceeded storage allocation or loop mail"},
        {"own text wins", 503, "Bad sequence of commands. MAIL first.",
         "503 Bad sequence of commands. MAIL first."},
        {"code without default", 221, std::nullopt, "221 "},
        {"unknown code", 299, std::nullopt, "299 "},
        {"80 characters kept", 250, std::string(80, 'x'), "250 " + std::string(80, 'x')},
        {"81 characters cut", 250, std::string(81, 'y'), "250 " + std::string(80, 'y')},
        {"challenge not cut", 334, std::string(120, 'Q'), "334 " + std::string(120, 'Q')},
    };
    for (const Case& c : cases) {
        GrowBuffer line;
        ASSERT_TRUE(FormatSmtpReply(line, c.code, c.text ? c.text->c_str() : nullptr)) << c.name;
        // Taking the buffer by its length makes a stray byte or line end after the text fail the
        // row.
        EXPECT_EQ(std::string(line.Data(), line.Length()), c.want) << c.name;
    }
}

// A code without a default text and a negative one both give an empty string, so the result can be
// read unchecked.
TEST(SmtpReply, DefaultTextIsNeverNull) {
    EXPECT_STREQ(SmtpDefaultText(334), "");
    EXPECT_STREQ(SmtpDefaultText(-1), "");
    EXPECT_STREQ(SmtpDefaultText(535), "Authentication failure");
}

}  // namespace
