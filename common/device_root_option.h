// The device-root option shared by the programs that work on a device root (tolvane,
// rundle and sendmail): "--root DIR" or "--root=DIR"; without it $TOLVANE_ROOT; without
// that, for a program run from where `cmake --install` puts it (a folder PREFIX/lib/brevlin/),
// the packaged service's root /var/lib/brevlin (packaging/brevlin.service.in), so that an
// administrator's `rundle --list` or `sendmail` finds the service's queue from any folder;
// else (a program of the build tree) the current folder. Only on the main thread, before
// any other thread exists.
#pragma once

#include <string>

// True when argv[i] is the root option with its folder: `folder` then points at it (into
// argv) and `i` has moved past a separate value. False, nothing changed, for any other
// argument, and for a "--root" that ends the command line (it has no folder).
bool TakeRootOption(int argc, char** argv, int& i, const char*& folder);

// The device root of the installed service: "/var/lib/brevlin".
extern const char* const kPackagedDeviceRoot;

// The root a program takes without the option and without TOLVANE_ROOT: kPackagedDeviceRoot
// when `executableFolder` (ending with "/") is an installed program folder (it ends with
// "/lib/brevlin/"), null otherwise (the current folder).
const char* DefaultDeviceRoot(const std::string& executableFolder);

// Chooses the root from `optionFolder` (null: the option was not given), installs it and
// points key/value file names without a separator at the server's program folder below it.
// False, after a line "<program>: the device root '...' is not a folder" on stderr, when
// the chosen folder does not exist.
bool InstallDeviceRoot(const char* program, const char* optionFolder);
