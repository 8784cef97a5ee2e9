#include "platform/file.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/store_path.h"

namespace platform {

namespace {

// Files made by the server hold mail and passwords: readable by their owner only.
constexpr mode_t kNewFileMode = 0600;

// A cleanup round may have deleted a new file between its creation and its flock; the
// creation is then repeated (the name is free again) this many times at most.
constexpr int kMaxLockedCreates = 4;

// True when `fd` holds an exclusive flock and `path` still names the file it has open.
bool LockAndCheckName(int fd, const std::string& path) {
    int locked;
    do {
        locked = flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    struct stat held;
    struct stat named;
    return locked == 0 && fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

int OpenFlags(File::Mode mode) {
    switch (mode) {
        case File::Mode::ReadExisting:
            return O_RDONLY;
        case File::Mode::ReadWriteExisting:
            return O_RDWR;
        case File::Mode::CreateAlways:
            return O_RDWR | O_CREAT | O_TRUNC;
        case File::Mode::CreateNew:
        case File::Mode::CreateNewLocked:
            return O_RDWR | O_CREAT | O_EXCL;
        case File::Mode::AppendAlways:
            return O_WRONLY | O_CREAT | O_APPEND;
    }
    return O_RDONLY;
}

}  // namespace

File::~File() { Close(); }

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

bool File::Open(const char* path, Mode mode) {
    Close();
    std::string hostPath;
    if (!StorePath(path, hostPath)) return false;
    return OpenHost(hostPath, mode);
}

bool File::OpenHost(const std::string& hostPath, Mode mode) {
    Close();
    for (int attempt = 0; attempt < kMaxLockedCreates; ++attempt) {
        int fd;
        do {
            fd = open(hostPath.c_str(), OpenFlags(mode) | O_CLOEXEC, kNewFileMode);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return false;
        if (mode != Mode::CreateNewLocked || LockAndCheckName(fd, hostPath)) return Adopt(fd);
        close(fd);
    }
    errno = EAGAIN;
    return false;
}

// Takes ownership of fd.
bool File::Adopt(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return false;
    }
    // A folder is never opened as a file.
    if (S_ISDIR(st.st_mode)) {
        close(fd);
        errno = EISDIR;
        return false;
    }
    fd_ = fd;
    return true;
}

bool File::Lock() {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    int locked;
    do {
        locked = flock(fd_, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    return locked == 0;
}

long File::Read(void* buffer, size_t size) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    ssize_t got;
    do {
        got = read(fd_, buffer, size);
    } while (got < 0 && errno == EINTR);
    return static_cast<long>(got);
}

bool File::WriteAll(const void* data, size_t size) {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t put = write(fd_, p, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

bool File::SeekRelative(int64_t delta) {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    return lseek(fd_, static_cast<off_t>(delta), SEEK_CUR) >= 0;
}

bool File::SeekTo(int64_t position) {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    return lseek(fd_, static_cast<off_t>(position), SEEK_SET) >= 0;
}

int64_t File::Size() const {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    struct stat st;
    if (fstat(fd_, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

bool File::Sync() {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    return fsync(fd_) == 0;
}

bool File::Close() {
    if (fd_ < 0) return true;
    int fd = std::exchange(fd_, -1);
    // Linux releases the descriptor even when close reports EINTR; retrying could close
    // a descriptor another thread has just been given.
    if (close(fd) != 0 && errno != EINTR) return false;
    return true;
}

}  // namespace platform
