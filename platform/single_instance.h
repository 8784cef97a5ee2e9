// The single-instance rule: one running program per name (the name scoped to the device
// root or to the desktop user by the caller). The holder is told when a later start asks
// it to show itself. Released when the object ends or the process dies.
#pragma once

#include <string>

namespace platform {

class SingleInstance {
  public:
    enum class Result { Acquired, AlreadyRunning, Failed };

    SingleInstance() = default;
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Claims the name. AlreadyRunning when another process of this user holds it (that
    // process has then been asked to show itself); Failed when the claim could not be made
    // at all, or when a process of another user holds the name (errno EACCES).
    Result Acquire(const std::string& name);

    // The process id of the holder found by the last Acquire that gave AlreadyRunning or
    // Failed for another user's holder; 0 when it is not known (or the name was acquired).
    int HolderProcessId() const { return holderPid_; }

    // A descriptor that becomes readable when a later start asks to be shown; -1 when not
    // held. Call TakeShowRequest when it is readable.
    int ShowRequestDescriptor() const { return listenFd_; }
    // Accepts and consumes the pending requests; true when at least one was there.
    bool TakeShowRequest();

    void Release();

  private:
    int listenFd_ = -1;
    int holderPid_ = 0;
};

// Scopes a name to a folder (the device root): name + "@" + 16 hex digits of the FNV-1a
// 64 hash of the folder's real path, so every spelling of one folder gives the same text,
// in every run.
std::string ScopedInstanceName(const std::string& name, const std::string& folder);

}  // namespace platform
