// The root: the host folder below which the server keeps every file (its program folder
// "tolvane/" with the settings, mailboxes and queue). Paths below it: platform/store_path.h.
// Set once at start, before any thread exists; read-only afterwards.
#pragma once

#include <string>

namespace platform {

// Chooses the root: the option value when given, else $TOLVANE_ROOT, else the current
// directory. Returns the absolute host folder, or "" when it does not exist.
std::string ChooseDeviceRoot(const char* optionValue);

// Installs the root (an existing host folder). Returns false when it does not exist.
bool SetDeviceRoot(const std::string& hostFolder);

// The installed root, absolute, without a trailing "/" ("/" itself stays "/").
const std::string& DeviceRoot();

// The server's program folder below the root, as config files name it: "\tolvane\".
const char* ProgramFolder();

}  // namespace platform
