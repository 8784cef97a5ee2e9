// The device root the session targets share: a server named mail.example.org with all
// three AUTH mechanisms on, the smallest size limit, one accepted domain and one refused
// sender, the users bob and alice with mailboxes, an alias "staff" that reaches both and a
// remote address, and an empty queue. Settings and the accepted domains are loaded on the
// first call, as the server loads them at start. Single thread (the fuzz loop).
#pragma once

#include <string_view>

#include "support/fuzz_root.h"

// Passwords of the fixture's users, so that seeds can log in.
inline constexpr std::string_view kBobPassword = "s3cret";
inline constexpr std::string_view kAlicePassword = "wonderland";

struct WorkerSlot;

// Installs the root with the mail fixture (first call) and returns it.
FuzzRoot& InstallMailFixture();

// A worker's record as the listener fills it for a client at 127.0.0.1 (the sessions take
// the client's IPv4 address from it: a socket pair has none). Lives to the end of the
// process; never asked to stop.
WorkerSlot& LoopbackWorkerSlot();

// Puts the stores back to the fixture's state after a run: empties both mailboxes (the
// alias file stays), the queue and the POP-before-SMTP records.
void ResetMailStores(const FuzzRoot& root);

// Checks what a server sent: every line ends with CR LF, holds no other CR or LF and
// begins as `ReplyStart` says. Aborts with the offending line when not.
using ReplyStart = bool (*)(std::string_view line);
void CheckReplyLines(std::string_view sent, ReplyStart valid, const char* server);
