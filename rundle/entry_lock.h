// EntryLock: keeps one queue entry to one copy of rundle at a time. The lock is an
// exclusive flock on the entry's message copy ("QUEUEDIR" + name), which the server writes
// once and nothing rewrites, so the lock needs no file of its own: the kernel drops it when
// its holder ends, a copy that crashed or was killed leaves nothing behind, and the entry is
// free again for the next run. The holder removes the entry's files while it still holds
// the lock; a copy that then gets the lock finds the name gone (or naming another file) and
// reports the entry missing. An index without its copy (being written by the server, or an
// orphan) cannot be locked: the caller decides by its age. Belongs to one thread.
#pragma once

#include <string>

class EntryLock {
  public:
    enum class Result {
        Taken,    // this object holds the entry
        Busy,     // another copy (or another EntryLock of this process) holds it
        Missing,  // the entry has no message copy (not yet, or no longer)
        Failed,   // the copy cannot be opened or locked
    };

    EntryLock() = default;
    // Releases the lock.
    ~EntryLock();
    EntryLock(const EntryLock&) = delete;
    EntryLock& operator=(const EntryLock&) = delete;

    // Takes the lock of the entry whose message copy is `copyPath` (system form) without
    // waiting. A lock already held by this object is released first.
    Result TryTake(const std::string& copyPath);
    // Releases the lock (closing the descriptor drops it); the files stay as they are.
    void Release();
    bool Held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};
