// Splitting the decoded AUTH PLAIN message into user name and password.
#include "server/smtp/auth_plain.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Hands SplitPlainMessage messages made of three NUL-terminated fields, the first of which is
// skipped, and checks the two pointers it gives back. The byte count is written out for each
// message with NULs, since a plain literal would end at its first one. A field counts only when
// its NUL lies within that count: the 12 bytes of the first case end in one and pass, while the
// same text in 11 bytes fails.
TEST(AuthPlain, SplitsFieldsWithinTheMessage) {
    struct Case {
        const char* name;
        std::string message;  // exactly the bytes given, size() passed as the size
        bool ok;
        const char* user;
        const char* password;
    } cases[] = {
        {"empty authorization identity", std::string("\0bob\0secret\0", 12), true, "bob", "secret"},
        {"authorization identity skipped", std::string("admin\0bob\0pw\0", 13), true, "bob", "pw"},
        {"password with blanks", std::string("\0bob\0 a b \0", 11), true, "bob", " a b "},
        {"only one field, zero padded", std::string("bob\0\0\0", 6), true, "", ""},
        {"password not terminated", std::string("\0bob\0secret", 11), false, nullptr, nullptr},
        {"no separator at all", std::string("bobsecret"), false, nullptr, nullptr},
        {"empty", std::string(), false, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // Neither pointer starts as null, so the null checks below prove that a failed split
        // clears both.
        const char* user = "x";
        const char* password = "x";
        EXPECT_EQ(SplitPlainMessage(c.message.data(), c.message.size(), &user, &password), c.ok)
            << c.name;
        if (c.ok) {
            EXPECT_STREQ(user, c.user) << c.name;
            EXPECT_STREQ(password, c.password) << c.name;
        } else {
            EXPECT_EQ(user, nullptr) << c.name;
            EXPECT_EQ(password, nullptr) << c.name;
        }
    }
    const char* user = "x";
    const char* password = "x";
    EXPECT_FALSE(SplitPlainMessage(nullptr, 10, &user, &password));
}

}  // namespace
