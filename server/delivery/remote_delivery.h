// The start of the remote-delivery program. Mail for other domains waits in the queue
// (see deliver_message.h); the program "rundle.exe" in the server's own folder works
// through it on its own. The server starts it without waiting, and relies on nothing it
// returns or writes; several copies may run at once. Thread safe.
#pragma once

// The remote-delivery program, as the server names it (found with or without ".exe").
constexpr const char* kRemoteDeliveryProgram = "rundle.exe";

// Starts the remote-delivery program: with `messagePath` as its one argument after a
// message with remote recipients was queued (the spool file's path in system form; its
// name is the name of the queue entry, the spool file itself is gone by then), or with
// no argument (null) for a send round over the whole queue. Returns true when the
// program was started, false when it could not be (missing, not executable, or an
// argument that fills a system path buffer, platform::kSystemPathBuffer characters or more).
bool StartRemoteDelivery(const char* messagePath);
