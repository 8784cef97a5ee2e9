// Base64 against encodings made with Python's base64 module, including binary data; the
// lenient decoder's documented handling of padding, short groups and foreign characters,
// and what the strict decoder of signature values refuses.
#include "common/base64.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/string_routines.h"

namespace {

struct Vector {
    const char* name;
    std::string bytes;
    const char* encoded;
};

// Lengths 0 to 6 cover each remainder modulo 3. The byte "f" (0x66) splits into 011001 and 10,
// filled up to 100000: values 25 and 32, written "Zg", with two "=" to complete the group. Data
// with zero bytes needs the explicit length, or the string would end at the first zero.
const Vector kVectors[] = {
    {"empty", "", ""},
    {"one byte", "f", "Zg=="},
    {"two bytes", "fo", "Zm8="},
    {"three bytes", "foo", "Zm9v"},
    {"four bytes", "foob", "Zm9vYg=="},
    {"five bytes", "fooba", "Zm9vYmE="},
    {"six bytes", "foobar", "Zm9vYmFy"},
    {"binary with zeros", std::string("\x00\x01\x02\xfe\xff\x80\x7f\x00\x3e\x3f", 10),
     "AAEC/v+AfwA+Pw=="},
    {"plus and slash", "\xfa\xfb\xfc\xfd\xfe\xff", "+vv8/f7/"},
    {"high bits", "\xfb\xff\xbf", "+/+/"},
    {"auth plain", std::string("\0bob\0secret", 11), "AGJvYgBzZWNyZXQ="},
};

// The encoder returns a string that the caller releases with StrFree. Empty input gives an empty
// string and null input gives null, so the two can be told apart.
TEST(Base64, EncodeMatchesStandardEncoder) {
    for (const Vector& v : kVectors) {
        char* got = Base64EncodeBytes(v.bytes.data(), v.bytes.size());
        ASSERT_NE(got, nullptr) << v.name;
        EXPECT_STREQ(got, v.encoded) << v.name;
        StrFree(got);
    }
    char* text = Base64Encode("foob");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "Zm9vYg==");
    StrFree(text);
    EXPECT_EQ(Base64Encode(nullptr), nullptr);
}

TEST(Base64, StringFormsMatchStandardEncoder) {
    for (const Vector& v : kVectors) {
        EXPECT_EQ(Base64String(v.bytes), v.encoded) << v.name;
        std::string back;
        EXPECT_TRUE(Base64DecodeStrict(v.encoded, back)) << v.name;
        EXPECT_EQ(back, v.bytes) << v.name;
    }
}

// Blanks, tabs and line ends are skipped, even between padding characters. Padding may be missing,
// but if present it must complete the last group. "Zm9vY" fails because its fifth character
// carries 6 bits, less than a byte; "Zm8==" fails because three characters need exactly one "=".
TEST(Base64, StrictDecoderTakesFoldedValuesOnly) {
    struct Case {
        const char* name;
        const char* input;
        bool ok;
        std::string want;
    };
    const Case cases[] = {
        {"folded with blanks and line ends", " Zm9v\r\n\tYmFy ", true, "foobar"},
        {"padding left out", "Zm9vYg", true, "foob"},
        {"padding apart", "Zg =\r\n =", true, "f"},
        {"foreign character", "Zm9v!", false, ""},
        {"text after padding", "Zg==Zg==", false, ""},
        {"three padding characters", "Zg===", false, ""},
        {"one lone character", "Zm9vY", false, ""},
        {"padding that leaves a short group", "Zm9=v", false, ""},
        {"padding of the wrong length", "Zm8==", false, ""},
        {"empty", "", true, ""},
    };
    for (const Case& c : cases) {
        // The old content shows that success replaces the output instead of adding to it. After a
        // failure nothing here fixes what the output holds.
        std::string got = "old";
        EXPECT_EQ(Base64DecodeStrict(c.input, got), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(got, c.want) << c.name;
        }
    }
}

TEST(Base64, DecodeGivesBytesThenPaddingZeros) {
    for (const Vector& v : kVectors) {
        // Decoding happens in place, so it needs a writable copy, and the returned pointer is the
        // buffer itself. The length starts at 99 to show that it is set even for empty text.
        std::string buffer = v.encoded;
        size_t length = 99;
        char* got = Base64Decode(buffer.data(), length);
        ASSERT_EQ(got, buffer.data()) << v.name;
        // Each "=" becomes a zero byte after the data.
        const size_t padding =
            std::strlen(v.encoded) - std::string(v.encoded).find_last_not_of('=') - 1;
        // For "Zg==" the padding is 4 - 1 - 1 = 2, so the length is 1 + 2 = 3, not 1: a caller
        // that wants only the data must take off the padding zeros.
        const size_t wantLength = std::strlen(v.encoded) == 0 ? 0 : v.bytes.size() + padding;
        ASSERT_EQ(length, wantLength) << v.name;
        EXPECT_EQ(std::string(got, v.bytes.size()), v.bytes) << v.name;
        for (size_t i = v.bytes.size(); i <= length; ++i)
            EXPECT_EQ(got[i], '\0') << v.name << " at " << i;
    }
    EXPECT_EQ(Base64Decode(nullptr), nullptr);
}

TEST(Base64, AllByteValuesRoundTrip) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    char* encoded = Base64EncodeBytes(all.data(), all.size());
    ASSERT_NE(encoded, nullptr);
    // From Python: base64.b64encode(bytes(range(256))).
    EXPECT_STREQ(encoded,
                 "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7"
                 "PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3"
                 "eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKz"
                 "tLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v"
                 "8PHy8/T19vf4+fr7/P3+/w==");
    size_t length = 0;
    // 256 bytes make 86 groups, the last with one byte, and each decodes to three: 86 * 3 = 258.
    // The result lies in the encoder's own block, which is freed below.
    Base64Decode(encoded, length);
    ASSERT_EQ(length, 258u);  // 256 bytes and the two zeros of "=="
    EXPECT_EQ(std::string(encoded, 256), all);
    StrFree(encoded);
}

TEST(Base64, DecodeOfIrregularInput) {
    struct Case {
        const char* name;
        const char* input;
        std::string want;  // the bytes before the terminating NUL the decoder writes
    };
    // In "Zm9v Zg==" the blank shifts the groups: after "foo" comes " Zg=" with the values 0, 25,
    // 32, 0, which give the bytes 01 98 00, and the single "=" left over gives none. In the last
    // case CR and LF form a short group worth one zero byte.
    const Case cases[] = {
        // A short last group gives only the bytes its characters determine.
        {"two characters", "Zm", "f"},
        {"three characters", "Zm9", "fo"},
        {"one character", "Z", ""},
        {"group and a half", "Zm9vYm", "foob"},
        // Characters outside the alphabet count as 0, like "=".
        {"blank inside", "Zm9v Zg==", std::string("foo\x01\x98\0", 6)},
        {"line break", "Zg==\r\n", std::string("f\0\0\0", 4)},
    };
    for (const Case& c : cases) {
        // Guard bytes after the NUL show that nothing past it is read or written.
        std::string buffer = std::string(c.input) + '\0' + "GUARD";
        size_t length = 0;
        Base64Decode(buffer.data(), length);
        EXPECT_EQ(std::string(buffer.data(), length), c.want) << c.name;
        EXPECT_EQ(buffer[length], '\0') << c.name;
        EXPECT_EQ(buffer.substr(std::strlen(c.input) + 1), "GUARD") << c.name;
    }
}

}  // namespace
