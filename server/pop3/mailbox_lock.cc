#include "server/pop3/mailbox_lock.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/file.h"
#include "platform/files.h"
#include "platform/folder_lock.h"

#include "common/ascii_case.h"

namespace {

// False when the user name is empty or holds a separator.
bool LockPath(const char* lockFolder, const char* user, std::string& path) {
    if (lockFolder == nullptr || user == nullptr || user[0] == '\0') return false;
    // The name must stay one file inside the lock folder.
    for (const char* p = user; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/') return false;
    }
    path = lockFolder;
    for (const char* p = user; *p != '\0'; ++p) path += LowerAscii(*p);
    path += ".lock";
    return true;
}

}  // namespace

MailboxLock::~MailboxLock() { Release(); }

MailboxLock::Result MailboxLock::Acquire(const char* lockFolder, const char* user,
                                         const char* mailboxFolder) {
    Release();
    problem_.clear();
    std::string path;
    if (!LockPath(lockFolder, user, path)) {
        problem_ = "no lock file name for this user in ";
        problem_ += lockFolder != nullptr ? lockFolder : "(none)";
        return Result::Failed;
    }
    // A user who has never had mail has no mailbox folder yet: the lock file alone serves.
    bool folderMissing = false;
    switch (folder_.TryAcquire(mailboxFolder)) {
        case platform::FolderLock::Result::Acquired:
            break;
        case platform::FolderLock::Result::Busy:
            return Result::Locked;
        case platform::FolderLock::Result::Failed: {
            const int error = errno;
            problem_ = mailboxFolder != nullptr ? mailboxFolder : "(none)";
            problem_ += ": ";
            problem_ += std::strerror(error);
            if (error != ENOENT) return Result::Failed;
            folderMissing = true;
            break;
        }
    }
    if (file_.Open(path.c_str(), platform::File::Mode::CreateNewLocked)) {
        path_ = std::move(path);
        problem_.clear();
        return Result::Acquired;
    }
    // A name that is there already is another session's lock (creating it fails so even
    // with no inode left); folder lock taken or not, the user is kept out.
    const int error = errno;
    if (error == EEXIST) {
        folder_.Release();
        problem_.clear();
        return Result::Locked;
    }
    if (folderMissing) {
        problem_ += "; " + path + ": " + std::strerror(error);
        return Result::Failed;
    }
    // No space, no inodes, no lock folder: the folder lock alone keeps other sessions out.
    problem_ = path + ": " + std::strerror(error);
    return Result::Acquired;
}

void MailboxLock::Release() {
    if (file_.IsOpen()) {
        // Deleted while still locked, so the name never goes with another session's file;
        // the file goes before the folder is unlocked, so the next holder never finds it.
        platform::DeleteFile(path_.c_str());
        file_.Close();
        path_.clear();
    }
    folder_.Release();
}
