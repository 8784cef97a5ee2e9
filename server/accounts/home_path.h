// The mapping of a mail address to its user's home folder, which is also the server's
// test of whether an address is one of its users. Purely textual: whether the folder
// exists is decided where it is used. Reads the settings ME and HOMEDIR; thread safe once
// the settings are loaded.
#pragma once

#include <cstddef>

#include "platform/device_root.h"

// Longest local part of an address that can name a home folder.
constexpr size_t kMaxLocalPart = 64;
// Longest stretch of HOMEDIR that takes part in a home path: with the longest local part
// the path is still a system path.
constexpr size_t kMaxHomeFolder = platform::kMaxSystemPath - kMaxLocalPart;
// Size of the path output area of GetHomePath: a system path buffer, which it zero-fills,
// and one byte beyond that it leaves alone.
constexpr size_t kHomePathSize = platform::kSystemPathBuffer + 1;

// What GetHomePath makes of an address (the values are part of its contract).
enum HomePathResult : int {
    kHomeLocalUser = 1,
    kHomeOtherDomain = 0,
    kHomeBadLocalPart = -1,
    kHomeNotConfigured = -3,
};

// Splits `address` at its last "@" into local part and domain (no "@": all local part).
//   kHomeLocalUser (1)  a user of this server (no domain, or the domain equals ME ignoring
//      A-Z case); when `path` (kHomePathSize bytes) is given it receives the first
//      kMaxHomeFolder characters of HOMEDIR followed by the local part, zero-filled to
//      platform::kSystemPathBuffer bytes;
//   kHomeOtherDomain (0)  the address has another domain (an empty domain after a final
//      "@" counts as one);
//   kHomeBadLocalPart (-1)  the local part is empty, longer than kMaxLocalPart characters,
//      holds "\" or "/", or is "." or "..": it could name no folder inside HOMEDIR;
//   kHomeNotConfigured (-3)  the address is null, or ME or HOMEDIR is not set or empty.
HomePathResult GetHomePath(const char* address, char* path);

// GetHomePath with the two settings given (null means "not set").
HomePathResult GetHomePathIn(const char* me, const char* homeDir, const char* address, char* path);
