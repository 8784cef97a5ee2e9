// The credential checks of both sessions on text a client sends: base64 decoding (in
// place, with its length) and encoding back, the split of an AUTH PLAIN message, and the
// CRAM-MD5 and APOP checks against a password file of two users. Input lines: a base64
// text, a CRAM-MD5 response and its challenge, then "user digest" and an APOP time stamp.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "common/string_routines.h"

#include "server/accounts/password_file.h"
#include "server/smtp/auth_plain.h"

#include "support/fuzz_input.h"
#include "support/mail_fixture.h"

namespace {

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "credentials: %s\n", what);
    std::abort();
}

// A NUL-terminated heap copy at its exact size, so that reading or writing past the
// terminator is caught.
struct HeapText {
    explicit HeapText(std::string_view text) : bytes(new char[text.size() + 1]), size(text.size()) {
        if (!text.empty()) std::memcpy(bytes, text.data(), text.size());
        bytes[text.size()] = '\0';
    }
    ~HeapText() { delete[] bytes; }
    HeapText(const HeapText&) = delete;
    HeapText& operator=(const HeapText&) = delete;
    char* bytes;
    size_t size;
};

void CheckBase64(std::string_view text) {
    HeapText coded(text);
    const size_t textLength = std::strlen(coded.bytes);
    size_t length = 0;
    char* decoded = Base64Decode(coded.bytes, length);
    if (decoded != coded.bytes) Broken("decoding moved the text");
    if (length > textLength) Broken("decoded longer than the text");
    if (decoded[length] != '\0') Broken("decoded bytes not terminated");

    const char* user = nullptr;
    const char* password = nullptr;
    if (SplitPlainMessage(decoded, length, &user, &password)) {
        const char* end = decoded + length;
        if (user < decoded || user > end || password < decoded || password > end ||
            user + std::strlen(user) > end || password + std::strlen(password) > end) {
            Broken("AUTH PLAIN fields outside the message");
        }
        PasswordFile().CheckPassword(user, password);
    }

    // Encoding any bytes and decoding them again gives those bytes.
    char* encoded = Base64EncodeBytes(text.data(), text.size());
    if (encoded == nullptr) Broken("no memory to encode");
    size_t back = 0;
    Base64Decode(encoded, back);
    if (back < text.size() || std::memcmp(encoded, text.data(), text.size()) != 0) {
        Broken("encode then decode changed the bytes");
    }
    StrFree(encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InstallMailFixture();
    FuzzInput input(data, size);
    CheckBase64(input.Line());

    HeapText response(input.Line());
    HeapText challenge(input.Line());
    char user[65];
    std::memset(user, 'x', sizeof user);
    user[sizeof user - 1] = '\0';
    PasswordFile().CheckCramMd5(response.bytes, challenge.bytes, user, sizeof user);
    if (strnlen(user, sizeof user) == sizeof user) Broken("CRAM-MD5 user name unterminated");

    const std::string_view apopUser = input.UpTo(" ");
    HeapText name(apopUser);
    HeapText digest(input.Line());
    HeapText stamp(input.Rest());
    PasswordFile().CheckApop(name.bytes, digest.bytes, stamp.bytes);
    return 0;
}
