// The mail server's start-up: refuses a second instance on the same device root (asking the
// first to show its window), names the log client, starts the log viewer, logs the banner,
// loads the accepted domains, sends the postmaster letter and runs the main window until it
// is closed. Needs a ProcessObjects and the device root installed. Returns the exit status:
// 0, also for a second start (which names the running server's process on standard error),
// or 1 when no service could listen.
// Only on the main thread.
#pragma once

int ServerMain();

// The single-instance name of the server; scoped to the device root by the caller.
extern const char* const kServerInstanceName;
