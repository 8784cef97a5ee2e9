#include "rundle/entry_lock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/store_path.h"

EntryLock::~EntryLock() { Release(); }

EntryLock::Result EntryLock::TryTake(const std::string& copyPath) {
    Release();
    std::string host;
    if (copyPath.empty() || !platform::StorePath(copyPath.c_str(), host)) {
        return Result::Failed;
    }
    // Read-only is enough for flock, and the copy is never written through this descriptor.
    const int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? Result::Missing : Result::Failed;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        return error == EWOULDBLOCK ? Result::Busy : Result::Failed;
    }
    // The holder before us may have removed the entry between our open and our lock: the
    // file we hold is then no longer the one the name shows.
    struct stat held {};
    struct stat named {};
    if (fstat(fd, &held) != 0 || stat(host.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino) {
        close(fd);
        return Result::Missing;
    }
    fd_ = fd;
    return Result::Taken;
}

void EntryLock::Release() {
    if (fd_ < 0) return;
    close(fd_);  // drops the flock
    fd_ = -1;
}
