#include "platform/device_root.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <sys/stat.h>

namespace platform {

namespace {

std::string g_installedRoot;

// The absolute, symlink-free form of an existing folder; "" when it is not one.
std::string RealFolder(const char* folder) {
    char* resolved = realpath(folder, nullptr);
    if (resolved == nullptr) return "";
    std::string result(resolved);
    free(resolved);
    struct stat st;
    if (stat(result.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return "";
    }
    return result;
}

// Before SetDeviceRoot the root is the current directory, as when no option is given.
const std::string& StartingDirectory() {
    static const std::string cwd = [] {
        std::string found = RealFolder(".");
        return found.empty() ? std::string("/") : found;
    }();
    return cwd;
}

}  // namespace

std::string ChooseDeviceRoot(const char* optionValue) {
    const char* chosen = optionValue;
    if (chosen == nullptr || *chosen == '\0') chosen = getenv("TOLVANE_ROOT");
    if (chosen == nullptr || *chosen == '\0') chosen = ".";
    return RealFolder(chosen);
}

bool SetDeviceRoot(const std::string& hostFolder) {
    std::string root = RealFolder(hostFolder.c_str());
    if (root.empty()) return false;
    g_installedRoot = root;
    return true;
}

const std::string& DeviceRoot() {
    return g_installedRoot.empty() ? StartingDirectory() : g_installedRoot;
}

const char* ProgramFolder() { return "\\tolvane\\"; }

}  // namespace platform
