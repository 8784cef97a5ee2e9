// Who may give sendmail an envelope sender other than their own address. The users the
// admin lists in SENDMAILTRUSTEDUSERS (names separated by commas or blanks; unset: root
// and the server's own user) may name any sender with -f or -r; every other user sends
// as user@ME, and a sender they name is replaced by that. Whatever the sender, the
// message records the calling user in its Received field. Pure functions apart from the
// password-database look-ups; only on the main thread.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

// The user the packaged server runs as (packaging/brevlin.sysusers).
inline constexpr char kServiceUser[] = "brevlin";

// The user names of `setting` (null or blank: root and kServiceUser).
std::vector<std::string> TrustedUsers(const char* setting);

// True when `user` is one of `trusted` (exact match, as user names are).
bool IsTrustedUser(const std::string& user, const std::vector<std::string>& trusted);

// True when a settings file owned by `owner` may decide who is trusted: root, or the
// server's own user.
bool MayOwnSettings(uid_t owner);

// True when only root and the server's own user can have written the file `hostPath` (an
// absolute path without symbolic links): the file and every folder above it up to "/" are
// owned by them, the file is writable by neither group nor others, and each folder is
// writable by neither or is sticky (/tmp, where others cannot move what is not theirs).
// False with `why` set otherwise.
bool OnlyAdminsCanWrite(const std::string& hostPath, std::string& why);

// True when `sender` is the calling user's own address: `user` + "@" + `me` (the domain
// compared ignoring letter case), or `user` alone.
bool IsOwnAddress(const std::string& sender, const std::string& user, const std::string& me);
