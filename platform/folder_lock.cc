/*
 * Opens a folder and tries a non-blocking flock on it, keeping the descriptor in the object only
 * on success.
 */
#include "platform/folder_lock.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/store_path.h"

namespace platform {

FolderLock::~FolderLock() { Release(); }

FolderLock::Result FolderLock::TryAcquire(const char* path) {
    // Without this, locking the same folder again would open a second descriptor, collide with
    // this object's own flock and return Busy.
    Release();
    std::string host;
    if (path == nullptr || !StorePath(path, host)) {
        errno = EINVAL;
        return Result::Failed;
    }
    const int fd = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Result::Failed;
    int locked;
    do {
        locked = flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        // Saved because close may change errno, which picks Busy or Failed and is left for the
        // caller.
        const int error = errno;
        close(fd);
        errno = error;
        return error == EWOULDBLOCK ? Result::Busy : Result::Failed;
    }
    fd_ = fd;
    return Result::Acquired;
}

void FolderLock::Release() {
    if (fd_ < 0) return;
    close(fd_);  // the lock goes with the descriptor
    fd_ = -1;
}

}  // namespace platform
