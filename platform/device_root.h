// The device root: the host folder that plays the device's "\" for every path the server
// uses, and the mapping of system paths ("\tolvane\local\bob\" or "/tolvane/...") to host
// paths below it. Set once at start, before any thread exists; read-only afterwards.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// The longest path in system form, in characters: every path the server forms or takes
// is refused beyond it, however long the host-side root is. A buffer of
// kSystemPathBuffer bytes holds such a path and its terminator.
inline constexpr size_t kMaxSystemPath = 259;
inline constexpr size_t kSystemPathBuffer = kMaxSystemPath + 1;

// Chooses the root: the option value when given, else $TOLVANE_ROOT, else the current
// directory. Returns the absolute host folder, or "" when it does not exist.
std::string ChooseDeviceRoot(const char* optionValue);

// Installs the root (an existing host folder). Returns false when it does not exist.
bool SetDeviceRoot(const std::string& hostFolder);

// The installed root, absolute, without a trailing "/" ("/" itself stays "/").
const std::string& DeviceRoot();

// Maps a path in system form to the host path below the root. "\" and "/" both separate;
// a leading separator is optional (every system path starts at the device's "\").
// Each existing component is resolved ignoring the case of A-Z: an exact match first,
// else the one entry whose folded name matches; components that do not exist keep the
// letters given. A trailing separator is kept. Returns false for a component ".." or "."
// (a path never leaves the root), an empty component inside the path, or a path of
// more than kMaxSystemPath characters in system form.
bool HostPath(const char* systemPath, std::string& hostPath);

// HostPath for a name the server is about to create and has made itself (a spool or
// message file name, a lock file): the folders are resolved as by HostPath; a last
// component in the server's one case (no A-Z) is taken exactly as given, one with capitals
// is resolved as by HostPath. The server's names are always written in that case, so
// another spelling of the same name can only be a file put there by hand, and a large
// folder (a mailbox of tens of thousands of messages) is not read through for every new
// message.
bool HostPathForNewName(const char* systemPath, std::string& hostPath);

// The device's program folder of the server in system form: "\tolvane\".
const char* ProgramFolder();

}  // namespace platform
