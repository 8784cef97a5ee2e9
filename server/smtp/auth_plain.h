// The decoded AUTH PLAIN message (RFC 4616): authorization identity, NUL, authentication
// identity, NUL, password. Pure function; thread safe.
#pragma once

// standard
#include <cstddef>

// Finds the user name (the authentication identity) and the password in the decoded
// `message` of `size` bytes; the authorization identity is skipped. Both results point
// into `message` and stay valid as long as it does. Returns false, with both set to null,
// when `message` is null or the three NUL-terminated fields do not all lie within `size`
// bytes.
bool SplitPlainMessage(const char* message, size_t size, const char** user, const char** password);
