// The SIZE parameter of MAIL FROM: among the other ESMTP parameters.
#include "server/smtp/mail_parameters.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace {

TEST(MailParameters, FindsTheDeclaredSize) {
    struct Case {
        const char* arguments;
        MailSizeParameter want;
        uint64_t size;
    } cases[] = {
        {"<a@example.org>", MailSizeParameter::Absent, 0},
        {"<a@example.org> SIZE=12345", MailSizeParameter::Declared, 12345},
        {"<a@example.org>  BODY=8BITMIME size=0", MailSizeParameter::Declared, 0},
        {"<a@example.org> SIZEX=5", MailSizeParameter::Absent, 0},  // another keyword
        {"<a@example.org> SIZE=99999999999999999999999", MailSizeParameter::Declared, UINT64_MAX},
        {"<a@example.org> SIZE=", MailSizeParameter::Malformed, 0},
        {"<a@example.org> SIZE", MailSizeParameter::Malformed, 0},
        {"<a@example.org> SIZE=12k", MailSizeParameter::Malformed, 0},
        {"<a@example.org> SIZE=-1", MailSizeParameter::Malformed, 0},
        {"a@example.org SIZE=5", MailSizeParameter::Absent, 0},  // no brackets: no parameters
        {"<SIZE=5@example.org>", MailSizeParameter::Absent, 0},  // inside the address
    };
    for (const Case& c : cases) {
        uint64_t size = 77;
        EXPECT_EQ(FindMailSizeParameter(c.arguments, &size), c.want) << c.arguments;
        EXPECT_EQ(size, c.want == MailSizeParameter::Declared ? c.size : 77u) << c.arguments;
    }
    EXPECT_EQ(FindMailSizeParameter(nullptr, nullptr), MailSizeParameter::Absent);
}

}  // namespace
