#include "server/pop3/mailbox_lock.h"

#include <string>

#include "platform/device_root.h"
#include "platform/file.h"
#include "platform/files.h"

namespace {

// False when the user name is empty or holds a separator, or the path would be longer than
// a system path may be.
bool LockPath(const char* lockFolder, const char* user, std::string& path) {
    if (lockFolder == nullptr || user == nullptr || user[0] == '\0') return false;
    // The name must stay one file inside the lock folder.
    for (const char* p = user; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/') return false;
    }
    path = lockFolder;
    for (const char* p = user; *p != '\0'; ++p) {
        char c = *p;
        path += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    path += ".lock";
    return path.size() <= platform::kMaxSystemPath;
}

}  // namespace

MailboxLock::~MailboxLock() { Release(); }

bool MailboxLock::Acquire(const char* lockFolder, const char* user) {
    Release();
    std::string path;
    if (!LockPath(lockFolder, user, path)) return false;
    if (!file_.Open(path.c_str(), platform::File::Mode::CreateNew)) return false;
    path_ = std::move(path);
    return true;
}

void MailboxLock::Release() {
    if (!file_.IsOpen()) return;
    // Closed first: the platform refuses to delete a file this process holds open. Another
    // session's lock made in between is held open by it, so it is never deleted here.
    file_.Close();
    platform::DeleteFile(path_.c_str());
    path_.clear();
}
