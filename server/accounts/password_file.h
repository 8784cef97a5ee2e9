// PasswordFile: the credential checks against the password file that the setting
// PASSWDFILE names (key/value format: user name, blanks, the password verbatim; a later
// line for the same name in any letter case wins). The file is read afresh for every
// check, so an edit counts from the next login. A missing, unreadable or empty file knows
// no user: every check is false. Nothing is logged; callers log and reply. Stateless: make
// one on the stack per check; any thread may call.
#pragma once

#include <cstddef>

class PasswordFile {
  public:
    PasswordFile() = default;
    virtual ~PasswordFile();

    // True when `user` (A-Z case ignored) has an entry whose password equals `password`
    // byte for byte. False when either text is null.
    bool CheckPassword(const char* user, const char* password);

    // APOP: true when `digest` begins with the 32 hexadecimal digits (either letter case)
    // of MD5 over `timestamp` followed by the user's password. Fewer digits, or a
    // character that is not a hexadecimal digit among the first 32, give false; what
    // follows the 32nd character is not examined. False when any text is null.
    bool CheckApop(const char* user, const char* digest, const char* timestamp);

    // CRAM-MD5: decodes `response` and `challenge` in place (base64; both are changed
    // whatever the outcome). The decoded response is a user name, one space and 32
    // hexadecimal digits. The first password-file entry (in file order) whose name, A-Z
    // case ignored, is followed by a space at the start of the response is taken; its name
    // is copied into `userOut` (cut to userOutSize - 1 bytes and terminated) when given
    // with a size above 0. True when the digits equal, letter case ignored and with
    // nothing after them, the HMAC-MD5 of the challenge keyed with that entry's password.
    bool CheckCramMd5(char* response, char* challenge, char* userOut, size_t userOutSize);
};
