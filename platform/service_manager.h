// The service manager's side of the process: whether it runs as a system service, and the
// readiness protocol of systemd (sd_notify) for a unit of Type=notify.
// Thread safe.
#pragma once

#include <string>

namespace platform {

// Whether the process runs as a system service: started by systemd (which sets
// INVOCATION_ID for every unit it runs) without a desktop to show a window on.
bool RunsAsSystemService();

// Tells the service manager about a change of state: one datagram holding `state`
// ("READY=1", "STOPPING=1", "RELOADING=1", lines of KEY=VALUE separated by "\n") to the
// socket named by the environment variable NOTIFY_SOCKET. Does nothing and returns false
// when it is not set (the process was not started by systemd for a Type=notify unit) or
// the datagram cannot be sent; true when it was sent.
bool NotifyServiceManager(const char* state);

// As NotifyServiceManager, to the socket named by `address`: an absolute path of a
// datagram socket, or "@name" for the abstract socket "name". False for any other form,
// a name longer than a socket address holds, a null `state`, or a failed send.
bool NotifyServiceManagerAt(const char* address, const char* state);

// The line "MONOTONIC_USEC=<microseconds>" of the monotonic clock now, which systemd
// wants beside "RELOADING=1" to tell one reload from the next.
std::string MonotonicUsecLine();

}  // namespace platform
