// The ESMTP parameters that follow the reverse-path of MAIL FROM: (RFC 5321 section 4.1.2).
// Only SIZE (RFC 1870) means anything to the server; other parameters are passed over.
// Pure function; thread safe.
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
