#include "rundle/entry_lock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/device_root.h"

EntryLock::~EntryLock() { Release(); }

EntryLock::Result EntryLock::TryTake(const char* lockPath) {
    Release();
    std::string host;
    if (lockPath == nullptr || !platform::HostPathForNewName(lockPath, host)) return Result::Failed;
    // A few rounds cover a holder that removes the file between our open and our lock.
    for (int round = 0; round < 5; ++round) {
        const int fd = open(host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return Result::Failed;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            close(fd);
            return error == EWOULDBLOCK ? Result::Busy : Result::Failed;
        }
        struct stat held {};
        struct stat named {};
        if (fstat(fd, &held) == 0 && stat(host.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            fd_ = fd;
            hostPath_ = host;
            return Result::Taken;
        }
        close(fd);  // the file was removed by its last holder: the name is new
    }
    return Result::Busy;
}

void EntryLock::RemoveAndRelease() {
    if (fd_ < 0) return;
    unlink(hostPath_.c_str());
    Release();
}

void EntryLock::Release() {
    if (fd_ < 0) return;
    close(fd_);  // drops the flock
    fd_ = -1;
    hostPath_.clear();
}
