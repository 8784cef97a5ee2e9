/*
 * Judges callers and settings files by their user. The setting is split into names that
 * IsTrustedUser compares exactly, while OnlyAdminsCanWrite climbs from a file to "/" and asks
 * MayOwnSettings about the owner at each step.
 */
#include "sendmail/sender_trust.h"

#include <pwd.h>
#include <sys/stat.h>

#include "common/string_routines.h"

std::vector<std::string> TrustedUsers(const char* setting) {
    std::vector<std::string> users;
    std::string name;
    for (const char* p = setting == nullptr ? "" : setting;; ++p) {
        // The terminating null counts as a separator, so the last name is stored before the loop
        // ends; "a,,b" gives two names.
        if (*p == 0 || *p == ',' || *p == ' ' || *p == '\t') {
            if (!name.empty()) users.push_back(name);
            name.clear();
            if (*p == 0) break;
        } else {
            name += *p;
        }
    }
    if (users.empty()) users = {"root", kServiceUser};
    return users;
}

bool IsTrustedUser(const std::string& user, const std::vector<std::string>& trusted) {
    for (const std::string& name : trusted) {
        if (name == user) return true;
    }
    return false;
}

bool MayOwnSettings(uid_t owner) {
    if (owner == 0) return true;
    // Without such an account in the password database, root alone qualifies.
    const passwd* service = getpwnam(kServiceUser);
    return service != nullptr && service->pw_uid == owner;
}

bool OnlyAdminsCanWrite(const std::string& hostPath, std::string& why) {
    if (hostPath.empty() || hostPath[0] != '/') {
        why = hostPath + " is not an absolute path";
        return false;
    }
    std::string path = hostPath;
    for (bool file = true;; file = false) {
        struct stat info {};
        // lstat examines a link itself, so the check below can refuse it.
        if (lstat(path.c_str(), &info) != 0) {
            why = "cannot examine " + path;
            return false;
        }
        const bool others = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        // The sticky bit excuses a folder but not the file: /tmp with mode 1777 passes, a file
        // with mode 0664 fails.
        if (S_ISLNK(info.st_mode) || !MayOwnSettings(info.st_uid) ||
            (others && (file || (info.st_mode & S_ISVTX) == 0))) {
            why = path + " may be changed by others than root and " + kServiceUser;
            return false;
        }
        if (path == "/") return true;
        const size_t slash = path.rfind('/');
        path.resize(slash == 0 ? 1 : slash);
    }
}

bool IsOwnAddress(const std::string& sender, const std::string& user, const std::string& me) {
    if (sender == user) return true;
    // The length test comes first and keeps the index below in range: "ann" and "example.org" need
    // 3 + 1 + 11 = 15 bytes.
    return sender.size() == user.size() + 1 + me.size() &&
           sender.compare(0, user.size(), user) == 0 && sender[user.size()] == '@' &&
           StrICmp(sender.c_str() + user.size() + 1, me.c_str()) == 0;
}
