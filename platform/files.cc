#include "platform/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/store_path.h"

namespace platform {

namespace {

constexpr mode_t kNewFolderMode = 0700;
// Names that CopyFileWhole writes before the rename. No listing shows them, so a reader
// never sees a copy that is not whole.
constexpr char kHiddenPrefix[] = ".~";

// Owns one descriptor; keeps errno as the failure left it when it closes.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { Reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    // Closes and reports the result; later calls do nothing.
    bool CloseChecked() {
        int fd = fd_;
        fd_ = -1;
        return fd < 0 || close(fd) == 0 || errno == EINTR;
    }

  private:
    void Reset() {
        if (fd_ < 0) return;
        int saved = errno;
        close(fd_);
        fd_ = -1;
        errno = saved;
    }
    int fd_;
};

// Removes a file when the scope ends unless told to keep it.
class RemoveUnlessKept {
  public:
    explicit RemoveUnlessKept(std::string path) : path_(std::move(path)) {}
    ~RemoveUnlessKept() {
        if (path_.empty()) return;
        int saved = errno;
        unlink(path_.c_str());
        errno = saved;
    }
    RemoveUnlessKept(const RemoveUnlessKept&) = delete;
    RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
    void Keep() { path_.clear(); }

  private:
    std::string path_;
};

bool SyncHostFolder(const std::string& folder) {
    Descriptor fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) return false;
    if (fsync(fd.Get()) != 0) return false;
    return fd.CloseChecked();
}

// The folder part of a host path to a file ("/a/b/c" gives "/a/b"; "/c" gives "/").
std::string HostFolderOf(const std::string& hostPath) {
    size_t slash = hostPath.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return hostPath.substr(0, slash);
}

// Renames without replacing. File systems without RENAME_NOREPLACE get link + unlink,
// which also fails with EEXIST when the target exists and never replaces it.
bool RenameNoReplaceHost(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
    if (link(from.c_str(), to.c_str()) != 0) return false;
    if (unlink(from.c_str()) != 0) {
        int saved = errno;
        unlink(to.c_str());
        errno = saved;
        return false;
    }
    return true;
}

std::string TemporaryNameIn(const std::string& folder) {
    static std::atomic<uint32_t> counter{0};
    char name[64];
    snprintf(name, sizeof name, "%s%x-%x-%x.tmp", kHiddenPrefix, CurrentProcessId(),
             CurrentThreadId(), counter.fetch_add(1));
    return (folder == "/" ? std::string() : folder) + "/" + name;
}

bool WriteAll(int to, const char* p, size_t left) {
    while (left > 0) {
        ssize_t put = write(to, p, left);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += put;
        left -= static_cast<size_t>(put);
    }
    return true;
}

// Copies what is left of `from`, or only `limit` bytes of it when given (fewer there is a
// failure with errno EIO).
bool CopyDescriptor(int from, int to, const uint64_t* limit = nullptr) {
    char buffer[65536];
    uint64_t left = limit != nullptr ? *limit : 0;
    for (;;) {
        size_t want = sizeof buffer;
        if (limit != nullptr) {
            if (left == 0) return true;
            if (left < want) want = static_cast<size_t>(left);
        }
        ssize_t got = read(from, buffer, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) {
            if (limit == nullptr) return true;
            errno = EIO;
            return false;
        }
        if (!WriteAll(to, buffer, static_cast<size_t>(got))) return false;
        left -= static_cast<uint64_t>(got);
    }
}

// Copies the source of `size` bytes with the insertion's bytes at its offset and without
// its skipped ranges. False with errno EIO when the ranges or the offset do not fit.
bool CopyEdited(int from, int to, uint64_t size, const CopyInsertion& insertion) {
    uint64_t position = 0;
    size_t next = 0;  // the first skipped range not passed yet
    bool inserted = false;
    for (;;) {
        const bool rangeLeft = next < insertion.skipped.size();
        const CopyRange range = rangeLeft ? insertion.skipped[next] : CopyRange{size, 0};
        if (range.offset < position || range.length > size - std::min(size, range.offset) ||
            range.offset > size) {
            errno = EIO;
            return false;
        }
        if (!inserted && insertion.offset <= range.offset) {
            if (insertion.offset < position) {  // inside the range just passed
                errno = EIO;
                return false;
            }
            uint64_t before = insertion.offset - position;
            if (!CopyDescriptor(from, to, &before) ||
                !WriteAll(to, insertion.bytes.data(), insertion.bytes.size())) {
                return false;
            }
            position = insertion.offset;
            inserted = true;
        }
        uint64_t before = range.offset - position;
        if (!CopyDescriptor(from, to, &before)) return false;
        if (!rangeLeft) {
            if (!inserted) errno = EIO;  // the offset lies past the end
            return inserted;
        }
        if (lseek(from, static_cast<off_t>(range.offset + range.length), SEEK_SET) < 0) {
            return false;
        }
        position = range.offset + range.length;
        ++next;
    }
}

}  // namespace

namespace {

bool StatPath(const char* path, struct stat& st) {
    std::string host;
    return StorePath(path, host) && stat(host.c_str(), &st) == 0;
}

}  // namespace

bool Exists(const char* path) {
    struct stat st;
    return StatPath(path, st);
}

bool IsFolder(const char* path) {
    struct stat st;
    return StatPath(path, st) && S_ISDIR(st.st_mode);
}

bool IsFile(const char* path) {
    struct stat st;
    return StatPath(path, st) && !S_ISDIR(st.st_mode);
}

bool DeleteFile(const char* path) {
    std::string host;
    if (!StorePath(path, host)) return false;
    return unlink(host.c_str()) == 0;
}

bool DeleteUnlocked(const char* path) {
    std::string host;
    if (!StorePath(path, host)) return false;
    Descriptor fd(open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.Valid()) {
        // A symbolic link holds no lock of its own.
        return errno == ELOOP && unlink(host.c_str()) == 0;
    }
    if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) errno = EBUSY;
        return false;
    }
    struct stat held;
    struct stat named;
    if (fstat(fd.Get(), &held) != 0 || lstat(host.c_str(), &named) != 0) return false;
    if (S_ISDIR(named.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
        errno = EBUSY;  // replaced meanwhile: the new file is left for a later round
        return false;
    }
    return unlink(host.c_str()) == 0;
}

bool MoveFileNoReplace(const char* fromPath, const char* toPath) {
    std::string from, to;
    if (!StorePath(fromPath, from) || !StorePath(toPath, to)) return false;
    return RenameNoReplaceHost(from, to);
}

bool CopyFileWhole(const char* fromPath, const char* toPath) {
    return CopyFileWhole(fromPath, toPath, nullptr);
}

bool CopyFileWhole(const char* fromPath, const char* toPath, const CopyInsertion* insertion) {
    std::string from, to;
    if (!StorePath(fromPath, from) || !StorePath(toPath, to)) return false;
    if (to.back() == '/') {
        errno = EISDIR;
        return false;
    }
    Descriptor source(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.Valid()) return false;
    struct stat st;
    if (fstat(source.Get(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    // Saves copying a whole message only to have the rename refuse it.
    struct stat existing;
    if (lstat(to.c_str(), &existing) == 0) {
        errno = EEXIST;
        return false;
    }

    const std::string folder = HostFolderOf(to);
    const std::string temporary = TemporaryNameIn(folder);
    // Locked while written: the cleanup of left-over temporaries never takes a copy that
    // is being written.
    File target;
    if (!target.OpenHost(temporary, File::Mode::CreateNewLocked)) return false;
    RemoveUnlessKept removeTemporary(temporary);
    if (insertion != nullptr) {
        if (!CopyEdited(source.Get(), target.Descriptor(), static_cast<uint64_t>(st.st_size),
                        *insertion)) {
            return false;
        }
    } else if (!CopyDescriptor(source.Get(), target.Descriptor())) {
        return false;
    }
    // The copy keeps the source's last-write time, as the device's copy does.
    const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    if (futimens(target.Descriptor(), times) != 0) return false;
    if (!target.Sync()) return false;
    if (!target.Close()) return false;
    if (!RenameNoReplaceHost(temporary, to)) return false;
    removeTemporary.Keep();
    // Until the folder is flushed the new name may not survive a power cut; a copy that is
    // not known to be stored is reported as failed and taken away again.
    if (!SyncHostFolder(folder)) {
        int saved = errno;
        unlink(to.c_str());
        errno = saved;
        return false;
    }
    return true;
}

bool CreateFolder(const char* path) {
    std::string host;
    if (!StorePath(path, host)) return false;
    if (mkdir(host.c_str(), kNewFolderMode) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat st;
    if (stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    errno = EEXIST;
    return false;
}

namespace {

// Lists the entries of the host folder whose names `accept` takes ("." and ".." never).
template <typename Accept>
bool ListHostFolder(const std::string& folder, Accept accept, std::vector<FolderEntry>& entries) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return false;
    const int dirFd = dirfd(dir);
    int readError = 0;
    for (;;) {
        errno = 0;
        struct dirent* entry = readdir(dir);
        if (entry == nullptr) {
            readError = errno;
            break;
        }
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        if (!accept(name)) continue;
        struct stat st;
        if (fstatat(dirFd, name, &st, 0) != 0) continue;  // gone meanwhile, or a broken link
        FolderEntry item;
        item.name = name;
        item.isFolder = S_ISDIR(st.st_mode);
        item.size = static_cast<uint64_t>(st.st_size);
        item.lastWrite = static_cast<int64_t>(st.st_mtim.tv_sec);
        entries.push_back(std::move(item));
    }
    closedir(dir);
    if (readError != 0) {
        entries.clear();
        errno = readError;
        return false;
    }
    return true;
}

}  // namespace

bool IsCopyTemporaryName(const char* name) {
    return name != nullptr && strncmp(name, kHiddenPrefix, sizeof kHiddenPrefix - 1) == 0;
}

bool EndsWith(const std::string& name, const char* suffix) {
    const size_t suffixLength = suffix != nullptr ? strlen(suffix) : 0;
    return name.size() > suffixLength &&
           name.compare(name.size() - suffixLength, suffixLength, suffix) == 0;
}

bool ListFolder(const char* folderPath, std::vector<FolderEntry>& entries) {
    entries.clear();
    std::string folder;
    if (!StorePath(folderPath, folder)) return false;
    return ListHostFolder(
        folder, [](const char* name) { return !IsCopyTemporaryName(name); }, entries);
}

bool ListTemporaryFiles(const char* folderPath, const char* suffix,
                        std::vector<FolderEntry>& entries) {
    entries.clear();
    std::string folder;
    if (!StorePath(folderPath, folder)) return false;
    if (!ListHostFolder(
            folder,
            [suffix](const char* name) {
                return IsCopyTemporaryName(name) ||
                       (suffix != nullptr && suffix[0] != '\0' && EndsWith(name, suffix));
            },
            entries)) {
        return false;
    }
    std::erase_if(entries, [](const FolderEntry& entry) { return entry.isFolder; });
    return true;
}

bool GetLastWriteTime(const char* path, int64_t& seconds) {
    std::string host;
    struct stat st;
    if (!StorePath(path, host) || stat(host.c_str(), &st) != 0) return false;
    seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
    return true;
}

bool SetLastWriteTime(const char* path, int64_t seconds) {
    std::string host;
    if (!StorePath(path, host)) return false;
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
    return utimensat(AT_FDCWD, host.c_str(), times, 0) == 0;
}

bool SyncFolder(const char* path) {
    std::string host;
    if (!StorePath(path, host)) return false;
    return SyncHostFolder(host);
}

}  // namespace platform
