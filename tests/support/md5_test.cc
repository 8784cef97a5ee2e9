// MD5 and HMAC-MD5 against the published vectors of RFC 1321 and RFC 2202, whole and fed
// in pieces that straddle the 64-byte block boundary.
#include "server/support/md5.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string Hex(const uint8_t digest[kMd5DigestSize]) {
    char hex[kMd5HexSize];
    Md5DigestToHex(digest, hex);
    return hex;
}

// Digests `data` in pieces of `piece` bytes (0: one call).
std::string Md5Hex(const std::string& data, size_t piece) {
    Md5Context context;
    Md5Init(&context);
    if (piece == 0) {
        Md5Update(&context, data.data(), data.size());
    } else {
        for (size_t at = 0; at < data.size(); at += piece) {
            Md5Update(&context, data.data() + at, std::min(piece, data.size() - at));
        }
    }
    uint8_t digest[kMd5DigestSize];
    Md5Final(digest, &context);
    return Hex(digest);
}

struct Md5Case {
    const char* name;
    std::string input;
    const char* want;
};

const std::vector<Md5Case>& Rfc1321Cases() {
    static const std::vector<Md5Case> cases = {
        {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"alphanumerics", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"eighty digits",
         "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // Made with Python's hashlib: 1000 bytes, and all 256 byte values four times over.
        {"1000 a", std::string(1000, 'a'), "cabe45dcc9ae5b66ba86600cca6b8ba8"},
        {"all bytes x4",
         [] {
             std::string s;
             for (int r = 0; r < 4; ++r)
                 for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
             return s;
         }(),
         "b2ea9f7fcea831a4a63b213f41a8855b"},
    };
    return cases;
}

TEST(Md5, Rfc1321VectorsWholeAndInPieces) {
    for (const Md5Case& c : Rfc1321Cases()) {
        for (size_t piece : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}}) {
            EXPECT_EQ(Md5Hex(c.input, piece), c.want) << c.name << ", pieces of " << piece;
        }
    }
}

TEST(Md5, UnevenPiecesAcrossTheLengthField) {
    // 55, 56 and 64 bytes put the padding and the bit count on either side of a block end.
    const char* want[] = {"ef1772b6dff9a122358552954ad0df65", "3b0c8ac703f828b04c6c197006d17218",
                          "014842d480b571495a4a0363793f7367"};
    const size_t lengths[] = {55, 56, 64};
    for (int i = 0; i < 3; ++i) {
        const std::string data(lengths[i], 'a');
        Md5Context context;
        Md5Init(&context);
        Md5Update(&context, data.data(), 7);
        Md5Update(&context, nullptr, 0);
        Md5Update(&context, data.data() + 7, data.size() - 7);
        uint8_t digest[kMd5DigestSize];
        Md5Final(digest, &context);
        EXPECT_EQ(Hex(digest), want[i]) << lengths[i] << " bytes";
    }
}

TEST(HmacMd5, Rfc2202Vectors) {
    struct Case {
        const char* name;
        std::string key;
        std::string text;
        const char* want;
    };
    std::string key25;
    for (int b = 1; b <= 25; ++b) key25.push_back(static_cast<char>(b));
    const Case cases[] = {
        {"1", std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"2", "Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {"3", std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {"4", key25, std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
        {"5", std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
        {"6 long key", std::string(80, '\xaa'),
         "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {"7 long key and text", std::string(80, '\xaa'),
         "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e"},
        // RFC 2195's CRAM-MD5 example, the use the server makes of it.
        {"cram-md5", "tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>",
         "b913a602c7eda7a495b4e6e7334d3890"},
    };
    for (const Case& c : cases) {
        uint8_t digest[kMd5DigestSize];
        HmacMd5(c.text.data(), c.text.size(), c.key.data(), c.key.size(), digest);
        EXPECT_EQ(Hex(digest), c.want) << "case " << c.name;
    }
}

}  // namespace
