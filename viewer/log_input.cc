/*
 * Gives a reader a descriptor for a named file or standard input and, when asked, one that can be
 * read again. Open keeps a regular file as it is and drains anything else into a temporary file,
 * whose descriptor then replaces fd_. owned_ travels with fd_ and decides whether the destructor
 * closes it, so standard input itself is left open.
 */
#include "viewer/log_input.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string Reason(const std::string& name, int error) {
    return "cannot read " + name + ": " + std::strerror(error);
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped.
bool WriteAll(int fd, const char* bytes, size_t count) {
    while (count > 0) {
        ssize_t wrote = write(fd, bytes, count);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        bytes += wrote;
        count -= static_cast<size_t>(wrote);
    }
    return true;
}

}  // namespace

int OpenTemporaryFile() {
    const char* folder = std::getenv("TMPDIR");
    if (folder == nullptr || folder[0] == '\0') {
        folder = "/tmp";
    }
    int fd = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // These errors can mean that O_TMPFILE is not supported here, so a named file is tried next;
    // others, such as EACCES, are final.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != ENOENT)) {
        return fd;
    }
    std::string pattern = std::string(folder) + "/tarnic-XXXXXX";
    fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) {
        // Without its name the file lives on until its last descriptor is closed.
        unlink(pattern.c_str());
    }
    return fd;
}

LogInput::~LogInput() {
    if (owned_ && fd_ >= 0) {
        close(fd_);
    }
}

LogInput::LogInput(LogInput&& other) noexcept
    : name_(std::move(other.name_)), fd_(other.fd_), owned_(other.owned_) {
    // The source gives up the descriptor, or its destructor would close the one moved here.
    other.fd_ = -1;
    other.owned_ = false;
}

bool LogInput::Open(const std::string& name, bool rereadable, std::string* error) {
    name_ = name;
    if (name == "-") {
        fd_ = STDIN_FILENO;
        owned_ = false;
    } else {
        fd_ = open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            *error = Reason(name, errno);
            return false;
        }
        owned_ = true;
    }
    struct stat info {};
    if (fstat(fd_, &info) != 0) {
        *error = Reason(name, errno);
        return false;
    }
    // open with O_RDONLY succeeds on a directory, so one is turned away here, before any read.
    if (S_ISDIR(info.st_mode)) {
        *error = Reason(name, EISDIR);
        return false;
    }
    if (!rereadable || S_ISREG(info.st_mode)) {
        return true;
    }
    // A stream can be read once only: it goes to a temporary file, read from there.
    int copy = OpenTemporaryFile();
    if (copy < 0) {
        *error = "cannot copy " + name + " to a temporary file: " + std::strerror(errno);
        return false;
    }
    std::vector<char> block(64 * 1024);
    for (;;) {
        ssize_t got = read(fd_, block.data(), block.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            *error = Reason(name, errno);
            close(copy);
            return false;
        }
        if (got == 0) {
            break;
        }
        if (!WriteAll(copy, block.data(), static_cast<size_t>(got))) {
            *error = "cannot copy " + name + " to a temporary file: " + std::strerror(errno);
            close(copy);
            return false;
        }
    }
    if (owned_) {
        close(fd_);
    }
    fd_ = copy;
    owned_ = true;
    // Copying left the offset at the end, where a read would find nothing.
    return Rewind(error);
}

bool LogInput::Rewind(std::string* error) {
    if (lseek(fd_, 0, SEEK_SET) != 0) {
        *error = Reason(name_, errno);
        return false;
    }
    return true;
}
