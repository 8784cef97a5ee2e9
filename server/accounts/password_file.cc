/*
 * Checks login credentials against the configured password file in three ways: the password
 * itself, an MD5 over timestamp and password, or an HMAC-MD5 keyed with the password. Each check
 * loads the file into a local table, finds the stored password, works out what the client should
 * have sent and hands both sides to SecretsEqual. No state survives a call, and a file that fails
 * to load ends the check with false.
 */
#include "server/accounts/password_file.h"

#include <cstdint>

#include "common/ascii_case.h"
#include "common/base64.h"
#include "common/key_value_file.h"
#include "common/string_routines.h"

#include "server/support/md5.h"
#include "server/runtime/config.h"
#include "server/runtime/process_objects.h"

namespace {

bool LoadPasswords(KeyValueFile& passwords) {
    return passwords.Load(CurrentConfig().passwdFile.c_str());
}

// Equality of two byte runs whose time does not depend on where they first differ.
bool SecretsEqual(const void* a, size_t aLength, const void* b, size_t bLength) {
    const unsigned char* x = static_cast<const unsigned char*>(a);
    const unsigned char* y = static_cast<const unsigned char*>(b);
    // A length mismatch sets a bit that the later ORs cannot clear, so "abc" against "ab" fails
    // whatever the loop finds. The loop covers the whole of a; the index wraps to stay inside b,
    // and an empty b is replaced by zeros so that the modulo never divides by zero.
    unsigned difference = aLength == bLength ? 0 : 1;
    for (size_t i = 0; i < aLength; ++i) {
        difference |= x[i] ^ (bLength > 0 ? y[i % bLength] : 0u);
    }
    return difference == 0;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads 32 hexadecimal digits into 16 bytes. False when a digit is missing or not one.
bool ReadDigest(const char* hex, uint8_t digest[kMd5DigestSize]) {
    for (size_t i = 0; i < kMd5DigestSize; ++i) {
        // Tested before the second digit is read, so a text that ends here is not read past its
        // terminator. One that ends after the high digit yields -1 for the low digit and stops as
        // well. "4f" gives 4 * 16 + 15 = 79.
        if (hex[2 * i] == '\0') return false;
        const int high = HexValue(hex[2 * i]);
        const int low = HexValue(hex[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        digest[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return true;
}

}  // namespace

PasswordFile::~PasswordFile() = default;

bool PasswordFile::CheckPassword(const char* user, const char* password) {
    if (user == nullptr || password == nullptr) return false;
    KeyValueFile passwords;
    if (!LoadPasswords(passwords)) return false;
    const char* stored = passwords.Get(user);
    if (stored == nullptr) return false;
    return SecretsEqual(password, StrLen(password), stored, StrLen(stored));
}

bool PasswordFile::CheckApop(const char* user, const char* digest, const char* timestamp) {
    if (user == nullptr || digest == nullptr || timestamp == nullptr) return false;
    KeyValueFile passwords;
    if (!LoadPasswords(passwords)) return false;
    const char* stored = passwords.Get(user);
    if (stored == nullptr) return false;

    uint8_t given[kMd5DigestSize];
    if (!ReadDigest(digest, given)) return false;

    uint8_t expected[kMd5DigestSize];
    Md5Context context;
    Md5Init(&context);
    // The order matters to the digest: timestamp first, then password, both without their
    // terminators.
    Md5Update(&context, timestamp, StrLen(timestamp));
    Md5Update(&context, stored, StrLen(stored));
    Md5Final(expected, &context);
    return SecretsEqual(given, sizeof given, expected, sizeof expected);
}

bool PasswordFile::CheckCramMd5(char* response, char* challenge, char* userOut,
                                size_t userOutSize) {
    if (response == nullptr || challenge == nullptr) return false;
    Base64Decode(response);
    Base64Decode(challenge);

    KeyValueFile passwords;
    if (!LoadPasswords(passwords)) return false;

    const char* entry = passwords.First();
    size_t nameLength = 0;
    for (; entry != nullptr; entry = passwords.Next(entry)) {
        nameLength = StrLen(entry);
        // The space must follow directly; otherwise entry "ann" would also match a response from
        // "anna", where response[3] is 'a'.
        if (StrNICmp(response, entry, nameLength) == 0 && response[nameLength] == ' ') break;
    }
    if (entry == nullptr) return false;

    // Filled before the digest is compared, so a name in userOut does not mean the login
    // succeeded; only the return value tells that.
    if (userOut != nullptr && userOutSize > 0) {
        StrCopyN(userOut, "", userOutSize);
        StrCatN(userOut, entry, userOutSize - 1);
    }

    const char* password = KeyValueTable::ValueOf(entry);
    uint8_t digest[kMd5DigestSize];
    HmacMd5(challenge, StrLen(challenge), password, StrLen(password), digest);
    char expected[kMd5HexSize];
    Md5DigestToHex(digest, expected);

    // The digits as sent, folded to lower case, must be exactly the 32 expected ones.
    const char* given = response + nameLength + 1;
    if (StrLen(given) != kMd5HexSize - 1) return false;
    char folded[kMd5HexSize - 1];
    for (size_t i = 0; i < sizeof folded; ++i) folded[i] = LowerAscii(given[i]);
    return SecretsEqual(folded, sizeof folded, expected, sizeof folded);
}
