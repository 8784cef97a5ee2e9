// The mapping of a mail address to its user's home folder, which is also the server's
// test of whether an address is one of its users. Purely textual: whether the folder
// exists is decided where it is used. Reads the settings ME and HOMEDIR; thread safe once
// the settings are loaded.
#pragma once

#include <cstddef>

// Longest local part of an address that can name a home folder.
constexpr size_t kMaxLocalPart = 64;
// Size of the path output area of GetHomePath.
constexpr size_t kHomePathSize = 261;

// Splits `address` at its last "@" into local part and domain (no "@": all local part).
//   1  a user of this server (no domain, or the domain equals ME ignoring A-Z case); when
//      `path` (kHomePathSize bytes) is given it receives the first 195 characters of
//      HOMEDIR followed by the local part, zero-filled to 260 bytes;
//   0  the address has another domain (an empty domain after a final "@" counts as one);
//  -1  the local part is empty, longer than 64 characters, holds "\" or "/", or is "." or
//      "..": it could name no folder inside HOMEDIR;
//  -3  the address is null, or ME or HOMEDIR is not set or empty.
int GetHomePath(const char* address, char* path);

// GetHomePath with the two settings given (null means "not set").
int GetHomePathIn(const char* me, const char* homeDir, const char* address, char* path);
