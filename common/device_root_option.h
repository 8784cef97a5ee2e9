// The device-root option shared by the programs that work on a device root (tolvane and
// rundle): "--root DIR" or "--root=DIR"; without it $TOLVANE_ROOT, else the current folder.
// Only on the main thread, before any other thread exists.
#pragma once

// True when argv[i] is the root option with its folder: `folder` then points at it (into
// argv) and `i` has moved past a separate value. False, nothing changed, for any other
// argument, and for a "--root" that ends the command line (it has no folder).
bool TakeRootOption(int argc, char** argv, int& i, const char*& folder);

// Chooses the root from `optionFolder` (null: the option was not given), installs it and
// points key/value file names without a separator at the server's program folder below it.
// False, after a line "<program>: the device root '...' is not a folder" on stderr, when
// the chosen folder does not exist.
bool InstallDeviceRoot(const char* program, const char* optionFolder);
