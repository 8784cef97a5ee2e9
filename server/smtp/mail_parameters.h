// The ESMTP parameters that follow the reverse-path of MAIL FROM: (RFC 5321 section 4.1.2).
// SIZE (RFC 1870) and BODY (RFC 6152, 8BITMIME) mean something to the server; other
// parameters are passed over. Pure functions; thread safe.
#pragma once

// standard
#include <cstdint>

enum class MailSizeParameter {
    Absent,     // no SIZE parameter
    Declared,   // SIZE=<digits>; the value is in `size` (capped at UINT64_MAX)
    Malformed,  // SIZE without "=", or a value that is empty or not all digits
};

// Looks for SIZE=<n> (letter case ignored) among the blank-separated words after the
// closing ">" of the reverse-path in `arguments` (the text after "MAIL FROM:"). Without a
// ">" there are no parameters. `size` is written only for Declared; null texts are Absent.
MailSizeParameter FindMailSizeParameter(const char* arguments, uint64_t* size);

enum class MailBodyParameter {
    Absent,        // no BODY parameter
    SevenBit,      // BODY=7BIT
    EightBitMime,  // BODY=8BITMIME
    Malformed,     // BODY without "=", or any other value (BINARYMIME among them: not offered)
};

// Looks for BODY=<type> among the parameters as FindMailSizeParameter does for SIZE; the
// keyword and the value are compared without regard to ASCII case. Null texts are Absent.
MailBodyParameter FindMailBodyParameter(const char* arguments);
