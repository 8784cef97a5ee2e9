// The SIZE and BODY parameters of MAIL FROM: among the other ESMTP parameters.
#include "server/smtp/mail_parameters.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace {

// Checks how the SIZE and BODY parameters are picked out of the arguments of MAIL FROM. Both
// finders look behind the closing bracket of the address, match the whole keyword in any letter
// case, and tell a parameter that is absent from one that is malformed. An address without
// brackets has no parameters, so what follows it is ignored, not reported as malformed.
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
        // The 77 shows whether the output was touched: it may change for Declared alone. SIZE=12k
        // must therefore not leave 12 behind. A number too big for 64 bits is stored as
        // UINT64_MAX, so it cannot wrap round to a small size.
        uint64_t size = 77;
        EXPECT_EQ(FindMailSizeParameter(c.arguments, &size), c.want) << c.arguments;
        EXPECT_EQ(size, c.want == MailSizeParameter::Declared ? c.size : 77u) << c.arguments;
    }
    // Null arguments count as no parameters, and the size pointer may then be null as well.
    EXPECT_EQ(FindMailSizeParameter(nullptr, nullptr), MailSizeParameter::Absent);
}

// The value has to match as a whole, so 8BIT and 8BITMIMEX are malformed just like a type that is
// not offered. The empty address <> takes parameters as others do.
TEST(MailParameters, FindsTheBodyType) {
    struct Case {
        const char* arguments;
        MailBodyParameter want;
    } cases[] = {
        {"<a@example.org>", MailBodyParameter::Absent},
        {"<a@example.org> BODY=8BITMIME", MailBodyParameter::EightBitMime},
        {"<a@example.org> body=8bitmime", MailBodyParameter::EightBitMime},
        {"<a@example.org> SIZE=10 Body=7Bit", MailBodyParameter::SevenBit},
        {"<> BODY=7BIT", MailBodyParameter::SevenBit},
        {"<a@example.org> BODY=BINARYMIME", MailBodyParameter::Malformed},  // not offered
        {"<a@example.org> BODY=8BIT", MailBodyParameter::Malformed},
        {"<a@example.org> BODY=8BITMIMEX", MailBodyParameter::Malformed},
        {"<a@example.org> BODY=", MailBodyParameter::Malformed},
        {"<a@example.org> BODY", MailBodyParameter::Malformed},
        {"<a@example.org> BODYTYPE=8BITMIME", MailBodyParameter::Absent},  // another keyword
        {"<BODY=junk@example.org>", MailBodyParameter::Absent},            // inside the address
        {"a@example.org BODY=junk", MailBodyParameter::Absent},  // no brackets: no parameters
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindMailBodyParameter(c.arguments), c.want) << c.arguments;
    }
    EXPECT_EQ(FindMailBodyParameter(nullptr), MailBodyParameter::Absent);
}

}  // namespace
