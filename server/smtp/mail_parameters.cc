#include "server/smtp/mail_parameters.h"

// standard
#include <cstddef>
#include <cstring>

// common
#include "common/string_routines.h"

namespace {

// The first parameter word whose keyword is `keyword` (letter case ignored): true with the
// text after the keyword in [*value, *end) — empty for a bare keyword, else starting with
// "=". A longer keyword that begins the same (SIZEX) is another parameter.
bool FindParameter(const char* arguments, const char* keyword, const char** value,
                   const char** end) {
    if (arguments == nullptr) return false;
    const char* p = std::strrchr(arguments, '>');
    if (p == nullptr) return false;
    ++p;
    const size_t keywordLength = std::strlen(keyword);
    while (*p != 0) {
        while (*p == ' ') ++p;
        const char* word = p;
        while (*p != ' ' && *p != 0) ++p;
        const size_t length = static_cast<size_t>(p - word);
        if (length < keywordLength || StrNICmp(word, keyword, keywordLength) != 0) continue;
        if (length > keywordLength && word[keywordLength] != '=') continue;
        *value = word + keywordLength;
        *end = p;
        return true;
    }
    return false;
}

// True when [value, end) is "=" followed by `text`, letter case ignored.
bool ValueIs(const char* value, const char* end, const char* text) {
    const size_t length = std::strlen(text);
    return static_cast<size_t>(end - value) == length + 1 && StrNICmp(value + 1, text, length) == 0;
}

}  // namespace

MailSizeParameter FindMailSizeParameter(const char* arguments, uint64_t* size) {
    const char* value = nullptr;
    const char* end = nullptr;
    if (!FindParameter(arguments, "SIZE", &value, &end)) return MailSizeParameter::Absent;
    if (end - value <= 1) return MailSizeParameter::Malformed;
    uint64_t declared = 0;
    for (const char* digit = value + 1; digit < end; ++digit) {
        if (*digit < '0' || *digit > '9') return MailSizeParameter::Malformed;
        const uint64_t d = static_cast<uint64_t>(*digit - '0');
        // A size beyond 64 bits is over any limit; it stays at the largest value.
        declared = declared > (UINT64_MAX - d) / 10 ? UINT64_MAX : declared * 10 + d;
    }
    if (size != nullptr) *size = declared;
    return MailSizeParameter::Declared;
}

MailBodyParameter FindMailBodyParameter(const char* arguments) {
    const char* value = nullptr;
    const char* end = nullptr;
    if (!FindParameter(arguments, "BODY", &value, &end)) return MailBodyParameter::Absent;
    if (ValueIs(value, end, "7BIT")) return MailBodyParameter::SevenBit;
    if (ValueIs(value, end, "8BITMIME")) return MailBodyParameter::EightBitMime;
    return MailBodyParameter::Malformed;
}
