// The start of the remote-delivery program. Mail for other domains waits in the queue
// (see deliver_message.h); the program "rundle" in the server's own folder works
// through the whole queue on its own. The server starts at most one run at a time: a
// start asked for while a run is going is remembered, and one more run over the whole
// queue follows when the current one ends, however many were asked for meanwhile. So a
// sender who queues a thousand messages costs a few processes, and the queue is still
// worked through. Thread safe.
#pragma once

#include "common/outcome.h"

// The remote-delivery program, as the server names it.
constexpr const char* kRemoteDeliveryProgram = "rundle";

// Asks for a run of the remote-delivery program: with `messagePath` as its one argument
// after a message with remote recipients was queued (the spool file's path in system form;
// its name is the name of the queue entry, the spool file itself is gone by then), or with
// no argument (null) for a send round over the whole queue. Starts the program at once when
// no run is going; otherwise marks a follow-up run (with the latest message path asked for
// meanwhile, else none) and succeeds. A temporary failure when the program could not be
// started (missing or not executable): the next send round tries again.
Outcome StartRemoteDelivery(const char* messagePath);
