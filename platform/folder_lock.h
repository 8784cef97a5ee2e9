// An exclusive lock on a folder, held through a descriptor of the folder itself (flock), so
// taking it makes no file: it works while the file system has no space or inodes left. It
// keeps every other holder out, another object of this process as well as another process,
// until Release, the end of the object or the end of the process.
// One object per holder, only on its thread.
#pragma once

namespace platform {

class FolderLock {
  public:
    enum class Result { Acquired, Busy, Failed };

    FolderLock() = default;
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Locks the folder `path` (a path of the store, platform/store_path.h) without
    // waiting; a lock this object held is given back first. Busy when another holder has
    // it; Failed, with errno set, when the folder cannot be opened or locked (ENOENT for a
    // missing folder, ENOTDIR for a file).
    Result TryAcquire(const char* path);

    // Gives the lock back; nothing when none is held.
    void Release();

    bool IsHeld() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

}  // namespace platform
