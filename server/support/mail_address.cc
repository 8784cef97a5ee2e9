/*
 * Reduces the argument of a mail command to one bare address of bounded length, and tests whether
 * an address belongs to a domain. ParseMailAddress trims, cuts and checks a local copy and fills
 * the caller's area only after every check has passed. AddressInDomain relies on AddressEndsWith
 * for the comparison and adds the test for a label boundary.
 */
#include "server/support/mail_address.h"

// common
#include "common/ascii_case.h"
#include "common/string_routines.h"

namespace {

bool IsRefusedAddressByte(unsigned char c) {
    if (c <= 31 || c == ' ' || c >= 127) return true;
    switch (c) {
        case '<':
        case '>':
        case '(':
        case ')':
        case '[':
        case ']':
        case ';':
        case ':':
        case ',':
        case '"':
        case '\\':
            return true;
        default:
            return false;
    }
}

}  // namespace

bool ParseMailAddress(char* out, size_t capacity, const char* text, const char* defaultDomain) {
    if (out == nullptr || capacity == 0) return false;
    out[0] = 0;
    if (text == nullptr) return false;

    while (*text == ' ') ++text;
    size_t length = StrLen(text);
    while (length > 0 && text[length - 1] == ' ') --length;
    // The limit covers the whole trimmed argument, brackets and parameters included, and it bounds
    // the copy: at 256 bytes the terminator takes the last element.
    if (length == 0 || length > kMailAddressMax) return false;

    // A working copy, so the caller's line stays as received (it is logged).
    char copy[kMailAddressMax + 1];
    StrCopyN(copy, text, static_cast<unsigned>(length));
    copy[length] = 0;

    char* open = StrChr(copy, '<');
    char* close = StrChr(copy, '>');
    if ((open == nullptr) != (close == nullptr)) return false;
    if (open != nullptr && close < open) return false;

    const char* kept = copy;
    if (open != nullptr) {
        *close = 0;  // the first ">" is the one after the first "<"
        kept = open + 1;
    }
    // Dropping the route has to precede the byte check, which refuses ":" and ",". From
    // "@a,@b:u@c" only "u@c" is kept.
    if (const char* colon = StrRChr(kept, ':'); colon != nullptr) kept = colon + 1;

    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(kept); *p != 0; ++p) {
        if (IsRefusedAddressByte(*p)) return false;
    }

    size_t keptLength = StrLen(kept);
    size_t resultLength = keptLength;
    // The empty address from "<>" gets no domain, so it stays empty.
    bool addDomain = keptLength > 0 && StrChr(kept, '@') == nullptr;
    if (defaultDomain == nullptr) defaultDomain = "";
    if (addDomain) resultLength += 1 + StrLen(defaultDomain);
    // The terminator is not counted, hence ">=": "bob" with "example.com" gives 3 + 1 + 11 = 15
    // and needs a capacity of 16.
    if (resultLength > kMailAddressMax || resultLength >= capacity) return false;

    StrCopy(out, kept);
    if (addDomain) {
        StrCat(out, "@");
        StrCat(out, defaultDomain);
    }
    return true;
}

bool AddressEndsWith(const char* address, const char* suffix) {
    if (address == nullptr || suffix == nullptr) return false;
    size_t addressLength = StrLen(address);
    size_t suffixLength = StrLen(suffix);
    if (suffixLength > addressLength) return false;
    const char* tail = address + (addressLength - suffixLength);
    return EqualNoCase(std::string_view(tail, suffixLength),
                       std::string_view(suffix, suffixLength));
}

bool AddressInDomain(const char* address, const char* domain) {
    if (address == nullptr || domain == nullptr || domain[0] == 0) return false;
    if (!AddressEndsWith(address, domain)) return false;
    if (domain[0] == '@' || domain[0] == '.') return true;
    size_t start = StrLen(address) - StrLen(domain);
    if (start == 0) return false;  // the whole address is the domain: no "@" before it
    char before = address[start - 1];
    return before == '@' || before == '.';
}
