// The three credential checks against a password file written as bytes, with digests
// made by Python's hashlib and hmac (RFC 1939 and RFC 2195 examples among them).
#include "server/accounts/password_file.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/string_routines.h"

#include "accounts/accounts_fixture.h"

namespace {

// Blank-led and "#" lines define nobody; Carol's password keeps its inner and trailing
// blanks; the later dave line wins; nopass has the empty password; bobby, bo and bob
// share a prefix in that order.
const char kPasswords[] =
    "#root rootpw\r\n"
    " ghost ghostpw\r\n"
    "\tspirit spiritpw\r\n"
    "Carol Pa ss  \r\n"
    "dave old\r\n"
    "DAVE new\r\n"
    "nopass\r\n"
    "\r\n"
    "mrose tanstaaf\n"
    "tim tanstaaftanstaaf\n"
    "bobby bobbypw\n"
    "bo bopw\n"
    "bob bobpw\n";

// Each test starts with kPasswords on disk and the settings of AccountsTest; a test that needs
// other contents overwrites the file itself.
class PasswordFileTest : public AccountsTest {
  protected:
    void SetUp() override {
        // The base goes first: it sets PASSWDFILE to \tolvane\passwd.txt, the device path of the
        // host file written next.
        AccountsTest::SetUp();
        WriteHost("tolvane/passwd.txt", kPasswords);
    }
};

TEST_F(PasswordFileTest, CheckPassword) {
    struct Case {
        const char* user;
        const char* password;
        bool want;
    };
    // The first blank ends the name and the rest of the line, without its line end, is the
    // password. Carol's is therefore "Pa ss  ", and "Pa ss" fails for want of the two trailing
    // blanks. An entry without a password (nopass) accepts "", but an unknown name with "" is
    // refused, so the two must stay distinguishable.
    const Case cases[] = {
        {"carol", "Pa ss  ", true},  // name in other case, password exact with blanks
        {"CAROL", "Pa ss  ", true}, {"carol", "Pa ss", false},   {"carol", "pa ss  ", false},
        {"dave", "new", true},      {"dave", "old", false},      {"nopass", "", true},
        {"nopass", " ", false},     {"nopass", "x", false},      {"#root", "rootpw", false},
        {"root", "rootpw", false},  {"ghost", "ghostpw", false}, {"spirit", "spiritpw", false},
        {"bob", "bobpw", true},     {"bo", "bobpw", false},      {"bob", "bobpw2", false},
        {"bob", "bobp", false},     {"unknown", "", false},      {"", "", false},
        {nullptr, "bobpw", false},  {"bob", nullptr, false},
    };
    for (const Case& c : cases) {
        // A new object for each case, so that no result can rest on an earlier check.
        PasswordFile passwords;
        EXPECT_EQ(passwords.CheckPassword(c.user, c.password), c.want)
            << (c.user ? c.user : "(null)") << " / " << (c.password ? c.password : "(null)");
    }
}

TEST_F(PasswordFileTest, MissingOrEmptyFileKnowsNobody) {
    PasswordFile passwords;
    WriteHost("tolvane/passwd.txt", "");
    // The same pair succeeds against kPasswords; false here shows that a missing entry is not
    // taken for an empty password.
    EXPECT_FALSE(passwords.CheckPassword("nopass", ""));
    // Asserted, because with the file still there the next two checks would only repeat the
    // empty-file case.
    ASSERT_TRUE(std::remove(Host("tolvane/passwd.txt").c_str()) == 0);
    EXPECT_FALSE(passwords.CheckPassword("nopass", ""));
    EXPECT_FALSE(passwords.CheckApop("mrose", "c4cc0c11394864a8b263fe276efa78ac",
                                     "<1896.697170952@dbc.mtview.ca.us>"));
    // The file is read for every check: a new file counts at once.
    WriteHost("tolvane/passwd.txt", "eve evepw\r\n");
    // eve is not in kPasswords, and this object was made before the file was emptied, removed and
    // rewritten, so only a fresh read can find her.
    EXPECT_TRUE(passwords.CheckPassword("eve", "evepw"));
}

TEST_F(PasswordFileTest, CheckApop) {
    const char* stamp = "<1896.697170952@dbc.mtview.ca.us>";
    struct Case {
        const char* name;
        const char* user;
        const char* digest;
        bool want;
    };
    // An APOP digest is the MD5 of the stamp with the password directly behind it, written as 32
    // hex digits. The comparison ignores the case of the digits and stops after the 32nd, so a
    // trailing "zz" does no harm while 31 digits fail. Tim's password begins with the whole of
    // mrose's, yet her digest must not pass for him.
    const Case cases[] = {
        {"RFC 1939 example", "mrose", "c4cc0c11394864a8b263fe276efa78ac", true},
        {"upper-case hex", "mrose", "C4C9334BAC560ECC979E58001B3E22FB", true},
        {"user in capitals", "MROSE", "c4cc0c11394864a8b263fe276efa78ac", true},
        {"31 digits", "mrose", "c4c9334bac560ecc979e58001b3e22f", false},
        {"characters after the 32nd are not examined", "mrose",
         "c4cc0c11394864a8b263fe276efa78aczz", true},
        {"last digit wrong", "mrose", "c4c9334bac560ecc979e58001b3e22fc", false},
        {"not hexadecimal", "mrose", "c4c9334bac560ecc979e58001b3e22gb", false},
        {"empty digest", "mrose", "", false},
        {"other user's password", "tim", "c4cc0c11394864a8b263fe276efa78ac", false},
        {"unknown user", "nobody", "c4cc0c11394864a8b263fe276efa78ac", false},
    };
    for (const Case& c : cases) {
        PasswordFile passwords;
        EXPECT_EQ(passwords.CheckApop(c.user, c.digest, stamp), c.want) << c.name;
    }
    PasswordFile passwords;
    // Digest and user are the ones that succeed above, so the null stamp alone decides; the next
    // line does the same for a null digest.
    EXPECT_FALSE(passwords.CheckApop("mrose", "c4cc0c11394864a8b263fe276efa78ac", nullptr));
    EXPECT_FALSE(passwords.CheckApop("mrose", nullptr, stamp));
}

TEST_F(PasswordFileTest, CheckCramMd5) {
    const std::string challenge = "<12345.1700000000@mail.example.org>";
    // HMAC-MD5 of the challenge under each password, from Python's hmac module.
    const std::string bobDigest = "2e1ca233bf9b5ce1901c008cf4dfc236";
    const std::string boDigest = "3ef63fbfe4616acca450417853ddaacc";
    const std::string timDigest = "b913a602c7eda7a495b4e6e7334d3890";
    const std::string timChallenge = "<1896.697170952@postoffice.reston.mci.net>";
    struct Case {
        const char* name;
        std::string decodedResponse;
        std::string challenge;
        bool want;
        const char* wantUser;  // when want is true
    };
    // The decoded response is the user name, one space and 32 hex digits. Unlike CheckApop, a
    // character after the 32nd digit is refused here, and so is a second space. The bo and bob
    // rows make sure that a name is matched whole, although bobby, bo and bob stand in the file in
    // that order.
    const Case cases[] = {
        {"RFC 2195 example", "tim " + timDigest, timChallenge, true, "tim"},
        {"user name in capitals gives the file's name", "TIM " + timDigest, timChallenge, true,
         "tim"},
        {"upper-case digest", "tim B913A602C7EDA7A495B4E6E7334D3890", timChallenge, true, "tim"},
        {"bob after bo", "bob " + bobDigest, challenge, true, "bob"},
        {"bo after the longer bobby", "bo " + boDigest, challenge, true, "bo"},
        {"bob with bo's digest", "bob " + boDigest, challenge, false, nullptr},
        {"digest for another challenge", "bob " + bobDigest, timChallenge, false, nullptr},
        {"31 digits", "bob " + bobDigest.substr(0, 31), challenge, false, nullptr},
        {"a character after the digest", "bob " + bobDigest + " ", challenge, false, nullptr},
        {"two spaces", "bob  " + bobDigest, challenge, false, nullptr},
        {"no space", "bob", challenge, false, nullptr},
        {"unknown user", "carl " + bobDigest, challenge, false, nullptr},
        {"commented-out user", "#root " + bobDigest, challenge, false, nullptr},
    };
    for (const Case& c : cases) {
        // CheckCramMd5 decodes both texts where they lie, so each case needs its own writable,
        // freshly encoded copies.
        char* response = Base64Encode(c.decodedResponse.c_str());
        char* encodedChallenge = Base64Encode(c.challenge.c_str());
        ASSERT_TRUE(response != nullptr && encodedChallenge != nullptr);
        // The starting text is no user's name, so a match passes below only if the call has
        // written the name.
        char user[64] = "untouched";
        PasswordFile passwords;
        EXPECT_EQ(passwords.CheckCramMd5(response, encodedChallenge, user, sizeof user), c.want)
            << c.name;
        // After a refusal the buffer's contents are left open; only a match promises a name, in
        // the file's spelling ("TIM" gives "tim").
        if (c.want) {
            EXPECT_STREQ(user, c.wantUser) << c.name;
        }
        // Both texts were decoded in place.
        EXPECT_EQ(std::string(encodedChallenge), c.challenge) << c.name;
        StrFree(response);
        StrFree(encodedChallenge);
    }
}

TEST_F(PasswordFileTest, CramMd5UserNameIsCutToTheBuffer) {
    // The wire texts of RFC 2195, encoded by Python's base64 module.
    char response[] = "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw";
    char challenge[] = "PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+";
    // Filled without a terminating zero: "tim" would need four bytes, so the call has to store
    // 't', 'i' and the zero itself. The cut affects only the copy handed back, since the check
    // still succeeds.
    char user[3] = {'x', 'x', 'x'};
    PasswordFile passwords;
    EXPECT_TRUE(passwords.CheckCramMd5(response, challenge, user, sizeof user));
    EXPECT_STREQ(user, "ti");

    // Fresh copies, because the first call has already turned response and challenge into plain
    // text.
    char response2[] = "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw";
    char challenge2[] = "PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+";
    // A caller that wants only the verdict may pass no name buffer, with size 0.
    EXPECT_TRUE(passwords.CheckCramMd5(response2, challenge2, nullptr, 0));
    EXPECT_FALSE(passwords.CheckCramMd5(nullptr, challenge2, nullptr, 0));
}

}  // namespace
