#include "platform/file.h"

#include <cerrno>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/device_root.h"
#include "platform/open_file_registry.h"

namespace platform {

namespace {

// Files made by the server hold mail and passwords: readable by their owner only.
constexpr mode_t kNewFileMode = 0600;

int OpenFlags(File::Mode mode) {
    switch (mode) {
        case File::Mode::ReadExisting:
            return O_RDONLY;
        case File::Mode::ReadWriteExisting:
            return O_RDWR;
        case File::Mode::CreateAlways:
            return O_RDWR | O_CREAT | O_TRUNC;
        case File::Mode::CreateNew:
            return O_RDWR | O_CREAT | O_EXCL;
        case File::Mode::AppendAlways:
            return O_WRONLY | O_CREAT | O_APPEND;
    }
    return O_RDONLY;
}

}  // namespace

File::~File() { Close(); }

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), device_(other.device_), inode_(other.inode_) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        device_ = other.device_;
        inode_ = other.inode_;
    }
    return *this;
}

bool File::Open(const char* systemPath, Mode mode) {
    Close();
    std::string hostPath;
    // A file created new carries a name the server made; see HostPathForNewName.
    const bool mapped = mode == Mode::CreateNew ? HostPathForNewName(systemPath, hostPath)
                                                : HostPath(systemPath, hostPath);
    if (!mapped) return false;
    return OpenHost(hostPath, mode);
}

bool File::OpenHost(const std::string& hostPath, Mode mode) {
    Close();
    // Open and register under the registry's lock, so that DeleteFile cannot remove the
    // file between the open and the moment it counts as held.
    std::lock_guard<std::mutex> lock(OpenFileRegistryMutex());
    int fd;
    do {
        fd = open(hostPath.c_str(), OpenFlags(mode) | O_CLOEXEC, kNewFileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    return Adopt(fd);
}

// Takes ownership of fd and registers it; the caller holds the registry's lock.
bool File::Adopt(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return false;
    }
    // The device's file functions do not open folders as files.
    if (S_ISDIR(st.st_mode)) {
        close(fd);
        errno = EISDIR;
        return false;
    }
    if (!RegisterOpenFileLocked(st.st_dev, st.st_ino)) {
        close(fd);
        errno = ENOMEM;
        return false;
    }
    fd_ = fd;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    return true;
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
    UnregisterOpenFile(device_, inode_);
    // Linux releases the descriptor even when close reports EINTR; retrying could close
    // a descriptor another thread has just been given.
    if (close(fd) != 0 && errno != EINTR) return false;
    return true;
}

}  // namespace platform
