// Starting programs without a shell. Thread safe.
#pragma once

#include <string>

namespace platform {

// The host folder of the running executable, ending with "/".
const std::string& ExecutableFolder();

// Starts the program named `programName` from the executable's folder. The argument
// text, when not null or empty, is passed as the one argument, unchanged. The child gets
// the root in TOLVANE_ROOT and default signal dispositions; it is reaped so that no
// zombie remains. Descriptors other than 0, 1 and 2 are not passed on. Does not wait for
// the program. False (errno set) when it cannot start.
bool StartProgram(const char* programName, const char* argumentText);

// As StartProgram, and gives the caller `endedFd`: a descriptor (close-on-exec, the
// caller's to close) that becomes readable once the program has ended, whoever reaps it;
// -1 when the system cannot give one or the program has already ended and been reaped.
bool StartProgram(const char* programName, const char* argumentText, int* endedFd);

// Reaps every child of the process that has ended (waitpid of any child, not waiting);
// called by StartProgram, and by the event loop's owner on a timer or SIGCHLD.
void ReapChildren();

}  // namespace platform
