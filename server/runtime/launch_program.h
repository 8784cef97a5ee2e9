// Starting a program that lies in the mail server's own folder ("tarnic" at start-up,
// "rundle" at each send round and after a message with remote recipients). The server
// never waits for the program and relies on nothing it returns. Thread safe.
#pragma once

// Starts `programName` (a bare file name such as "rundle") from the server's program
// folder, without a shell and without waiting. `argumentText`, when not null and not
// empty, reaches the program as its one argument, unchanged. Returns non-zero when the
// process was created, 0 when it was not: null or empty name, a name holding a path
// separator, or a failed start. Borrows both texts for the call only.
int LaunchProgram(const char* programName, const char* argumentText);

// As LaunchProgram, and gives `endedFd`: a descriptor that becomes readable once the
// program has ended (the caller closes it), or -1 when there is none to give (not started,
// or already ended).
int LaunchProgram(const char* programName, const char* argumentText, int* endedFd);
