// The per-user mailbox lock of the POP3 service: an empty file "<folder><user>.lock" whose
// existence keeps a second session of the same user out. The name is made from the user
// name with A-Z folded to a-z, so every letter-case variant of a user meets the same file
// and the exclusive creation decides between them even when they log in at the same moment.
// The holder keeps the file open for as long as it holds the lock: the housekeeping round,
// which never deletes a file this process holds open, then spares it, while a lock left by
// a process that died is still cleared by the round.
// One object per session, only on that session's thread; different objects may race for
// one lock (the file system orders the creations).
#pragma once

#include <string>

#include "platform/file.h"

class MailboxLock {
  public:
    MailboxLock() = default;
    // Gives the lock back.
    ~MailboxLock();
    MailboxLock(const MailboxLock&) = delete;
    MailboxLock& operator=(const MailboxLock&) = delete;

    // Creates the lock file of `user` in `lockFolder` (system form, ending in a separator)
    // and keeps it open; a lock this object held is given back first. True when this call
    // created it; false when it exists already, cannot be created (folder missing,
    // storage full), the user name holds a separator, or the path would exceed
    // platform::kMaxSystemPath characters.
    bool Acquire(const char* lockFolder, const char* user);

    // Closes and deletes the lock file this object holds; nothing when it holds none.
    void Release();

    bool IsHeld() const { return file_.IsOpen(); }

  private:
    platform::File file_;
    std::string path_;
};
