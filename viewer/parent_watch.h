// Ties the viewer's life to the mail server that started it (--parent PID): the system sends
// SIGTERM when the parent ends, and a poll of the parent catches the moment between the
// server's start of the viewer and the request, and anything the signal misses. Main thread.
#pragma once

// Asks the system for SIGTERM when the parent process ends. Returns false when the parent is
// no longer `parentPid` (it ended before the request was made): the viewer should end.
bool EndWithParent(long parentPid);

// True when `parentPid` is no longer the viewer's parent (it ended, and the viewer was handed
// to another process).
bool ParentGone(long parentPid);

// How often the viewer polls its parent, in milliseconds.
inline constexpr int kParentPollMs = 1000;
