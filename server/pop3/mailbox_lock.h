// The per-user mailbox lock of the POP3 service. Two marks keep a second session of the same
// user out:
//   - an exclusive lock on the mailbox folder itself (platform::FolderLock), which makes no
//     file, so a user can still log in, fetch and delete mail when the file system has no
//     space or inodes left;
//   - an empty file "<folder><user>.lock", made when it can be. The name is made from the
//     user name with A-Z folded to a-z, so every letter-case variant of a user meets the
//     same file. A lock file that is there already keeps the user out as before (a session
//     of another process holds it, or a process that died left it: the housekeeping round
//     clears it). The holder keeps the file open with an exclusive flock for as long as it
//     holds the lock: the round, which never deletes a file someone holds locked, spares it.
// A session takes both. When the lock file cannot be made (no space or inodes left, its
// folder missing) the folder lock alone holds, and Problem() says why there is no file. A
// user who has never had mail has no mailbox folder yet: the lock file alone holds then.
// Each holder has at least one of the two, and each later session needs both that can be
// had, so two sessions of one user never hold at once.
// One object per session, only on that session's thread; different objects may race for
// one lock.
#pragma once

#include <string>

#include "platform/file.h"
#include "platform/folder_lock.h"

class MailboxLock {
  public:
    enum class Result {
        Acquired,  // held (with its lock file, or without one: see Problem)
        Locked,    // another session holds it (or a lock file is left over)
        Failed,    // cannot be taken for another reason: Problem says which
    };

    MailboxLock() = default;
    // Gives the lock back.
    ~MailboxLock();
    MailboxLock(const MailboxLock&) = delete;
    MailboxLock& operator=(const MailboxLock&) = delete;

    // Locks the mailbox folder `mailboxFolder` of `user` and makes its lock file in
    // `lockFolder` (ending in a separator), keeping it open; a lock this object held is
    // given back first. Both are paths of the store (platform/store_path.h). Failed when
    // the user name is empty or holds a separator, the mailbox folder cannot be opened or
    // locked (other than missing), or it is missing and the lock file cannot be made either.
    Result Acquire(const char* lockFolder, const char* user, const char* mailboxFolder);

    // After Failed: the cause, naming the folder and the system's error text. After Acquired
    // without a lock file: why the file could not be made. Empty otherwise.
    const std::string& Problem() const { return problem_; }

    // Deletes the lock file this object made (then closes it), then unlocks the folder;
    // nothing when it holds none.
    void Release();

    bool IsHeld() const { return folder_.IsHeld() || file_.IsOpen(); }
    bool HasLockFile() const { return file_.IsOpen(); }

  private:
    platform::FolderLock folder_;
    platform::File file_;
    std::string path_;
    std::string problem_;
};
