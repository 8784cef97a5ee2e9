// The mapping of a mail address to its user's home folder, which is also the server's
// test of whether an address is one of its users. Whether the folder exists is decided
// where it is used. Reads the settings ME and HOMEDIR; thread safe once the settings are
// loaded.
#pragma once

#include <cstddef>
#include <string>

// Longest local part of an address that can name a home folder.
constexpr size_t kMaxLocalPart = 64;

// What GetHomePath makes of an address (the values are part of its contract).
enum HomePathResult : int {
    kHomeLocalUser = 1,
    kHomeOtherDomain = 0,
    kHomeBadLocalPart = -1,
    kHomeNotConfigured = -3,
};

// The host path of the mailbox folder (or alias file) of the local part `local` in the
// home folder `homeFolder` (a folder setting, platform::ConfiguredPath): the entry that is
// there for it in any letter case of A-Z (a folder an administrator made as "Alice" serves
// alice and ALICE; platform::FindEntryIgnoringCase), else the local part as given. No
// trailing separator. "" when the home folder is not usable or `local` is empty.
std::string MailboxHostPath(const char* homeFolder, const std::string& local);

// Splits `address` at its last "@" into local part and domain (no "@": all local part).
//   kHomeLocalUser (1)  a user of this server (no domain, or the domain equals ME ignoring
//      A-Z case); when `path` is given it receives MailboxHostPath of HOMEDIR and the
//      local part;
//   kHomeOtherDomain (0)  the address has another domain (an empty domain after a final
//      "@" counts as one);
//   kHomeBadLocalPart (-1)  the local part is empty, longer than kMaxLocalPart characters,
//      holds "\" or "/", or is "." or "..": it could name no folder inside HOMEDIR;
//   kHomeNotConfigured (-3)  the address is null, ME or HOMEDIR is not set or empty, or
//      HOMEDIR names no usable place.
HomePathResult GetHomePath(const char* address, std::string* path);

// GetHomePath with the two settings given (null means "not set").
HomePathResult GetHomePathIn(const char* me, const char* homeDir, const char* address,
                             std::string* path);
