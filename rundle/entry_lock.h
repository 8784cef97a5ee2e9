// EntryLock: keeps one queue entry to one copy of rundle at a time. The lock is an
// exclusive flock on a lock file beside the entry ("QUEUEDIR" + name + ".lock"); the
// kernel drops it when its holder ends, so a copy that crashed never blocks the entry.
// The file is removed together with the entry, while the lock is still held; a copy that
// then finds it locked the removed file (not the one the name now shows) tries again.
// Belongs to one thread.
#pragma once

#include <string>

class EntryLock {
  public:
    enum class Result {
        Taken,   // this object holds the entry
        Busy,    // another copy (or another EntryLock of this process) holds it
        Failed,  // the lock file cannot be made or locked
    };

    EntryLock() = default;
    // Releases the lock and leaves the file.
    ~EntryLock();
    EntryLock(const EntryLock&) = delete;
    EntryLock& operator=(const EntryLock&) = delete;

    // Takes the lock of `lockPath` (system form) without waiting, creating the file when
    // missing. A lock already held by this object is released first.
    Result TryTake(const char* lockPath);
    // Deletes the lock file while still holding the lock, then releases it. For the end
    // of an entry; does nothing when no lock is held.
    void RemoveAndRelease();
    // Releases the lock and leaves the file (the entry goes on).
    void Release();
    bool Held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
    std::string hostPath_;
};
