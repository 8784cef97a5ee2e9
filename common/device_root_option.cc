/*
 * Settles the device root at program start. TakeRootOption picks a folder out of the command line;
 * InstallDeviceRoot hands it, or a default drawn from where the executable lies, to the platform
 * layer. The key/value files get their program folder only after the root is installed.
 */
#include "common/device_root_option.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/device_root.h"
#include "platform/process.h"

#include "common/key_value_file.h"

namespace {

constexpr char kRootOption[] = "--root";
constexpr char kRootOptionJoined[] = "--root=";
// Where `cmake --install` puts the programs (packaging/CMakeLists.txt: PREFIX/lib/brevlin).
constexpr char kInstalledFolderEnding[] = "/lib/brevlin/";

}  // namespace

// The same folder as the unit's --root and the tmpfiles.d entry (packaging/).
const char* const kPackagedDeviceRoot = "/var/lib/brevlin";

// The closing slash counts: "/usr/lib/brevlin/" gives the packaged root, "/usr/lib/brevlin" gives
// null.
const char* DefaultDeviceRoot(const std::string& executableFolder) {
    const size_t n = sizeof kInstalledFolderEnding - 1;
    const bool installed =
        executableFolder.size() >= n &&
        executableFolder.compare(executableFolder.size() - n, n, kInstalledFolderEnding) == 0;
    return installed ? kPackagedDeviceRoot : nullptr;
}

bool TakeRootOption(int argc, char** argv, int& i, const char*& folder) {
    // The two-word form leaves i on the value, so the caller's loop steps on from there; a last
    // "--root" with no value is not taken.
    if (std::strcmp(argv[i], kRootOption) == 0 && i + 1 < argc) {
        folder = argv[++i];
        return true;
    }
    if (std::strncmp(argv[i], kRootOptionJoined, sizeof kRootOptionJoined - 1) == 0) {
        folder = argv[i] + sizeof kRootOptionJoined - 1;
        return true;
    }
    return false;
}

bool InstallDeviceRoot(const char* program, const char* optionFolder) {
    const char* environment = std::getenv("TOLVANE_ROOT");
    // An empty text counts as unset, and the packaged default stands in only when both are unset,
    // so TOLVANE_ROOT keeps its say.
    if ((optionFolder == nullptr || *optionFolder == '\0') &&
        (environment == nullptr || *environment == '\0')) {
        optionFolder = DefaultDeviceRoot(platform::ExecutableFolder());
    }
    const std::string root = platform::ChooseDeviceRoot(optionFolder);
    if (root.empty() || !platform::SetDeviceRoot(root)) {
        std::fprintf(stderr, "%s: the device root '%s' is not a folder\n", program,
                     optionFolder ? optionFolder : "(TOLVANE_ROOT or current folder)");
        return false;
    }
    KeyValueFile::SetProgramFolder(platform::ProgramFolder());
    return true;
}
