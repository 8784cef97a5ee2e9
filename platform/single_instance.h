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

    // Claims the name. AlreadyRunning when another process holds it (that process has then
    // been asked to show itself); Failed when the claim could not be made at all.
    Result Acquire(const std::string& name);

    // A descriptor that becomes readable when a later start asks to be shown; -1 when not
    // held. Call TakeShowRequest when it is readable.
    int ShowRequestDescriptor() const { return listenFd_; }
    // Accepts and consumes the pending requests; true when at least one was there.
    bool TakeShowRequest();

    void Release();

private:
    int listenFd_ = -1;
};

// Scopes a name to a folder (the device root): the same name and folder give the same text.
std::string ScopedInstanceName(const std::string& name, const std::string& folder);

}  // namespace platform
