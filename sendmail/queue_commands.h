// The queue commands of sendmail (-bp and the name mailq, -q) hand over to rundle: the
// rundle that lies in the same folder as this program (found through /proc/self/exe, never
// through PATH), on the same device root. Only on the main thread.
#pragma once

#include <string>

// The folder of the running program (its links resolved), or "" when it cannot be told.
std::string OwnProgramFolder();

// Replaces this process by `folder`/rundle --root `root` `toolOption` ("--list" or
// "--flush"). Run by root, it first becomes the owner of the root's tolvane folder (the
// server's user, brevlin on the packaged install; its group, no other groups), so that the
// queue files rundle writes stay the server's. Returns only when that fails:
// kExitUnavailable, with `error` saying why.
int RunRundle(const std::string& folder, const std::string& root, const char* toolOption,
              std::string& error);
