#include "server/smtp/mail_parameters.h"

// standard
#include <cstring>

// common
#include "common/string_routines.h"

MailSizeParameter FindMailSizeParameter(const char* arguments, uint64_t* size) {
    if (arguments == nullptr) return MailSizeParameter::Absent;
    const char* p = std::strrchr(arguments, '>');
    if (p == nullptr) return MailSizeParameter::Absent;
    ++p;
    while (*p != 0) {
        while (*p == ' ') ++p;
        const char* word = p;
        while (*p != ' ' && *p != 0) ++p;
        const size_t length = static_cast<size_t>(p - word);
        if (length < 4 || StrNICmp(word, "SIZE", 4) != 0) continue;
        if (length > 4 && word[4] != '=') continue;  // another keyword that starts with SIZE
        if (length <= 5) return MailSizeParameter::Malformed;
        uint64_t value = 0;
        for (const char* digit = word + 5; digit < p; ++digit) {
            if (*digit < '0' || *digit > '9') return MailSizeParameter::Malformed;
            const uint64_t d = static_cast<uint64_t>(*digit - '0');
            // A size beyond 64 bits is over any limit; it stays at the largest value.
            value = value > (UINT64_MAX - d) / 10 ? UINT64_MAX : value * 10 + d;
        }
        if (size != nullptr) *size = value;
        return MailSizeParameter::Declared;
    }
    return MailSizeParameter::Absent;
}
