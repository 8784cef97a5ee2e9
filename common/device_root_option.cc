#include "common/device_root_option.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/device_root.h"

#include "common/key_value_file.h"

namespace {

constexpr char kRootOption[] = "--root";
constexpr char kRootOptionJoined[] = "--root=";

}  // namespace

bool TakeRootOption(int argc, char** argv, int& i, const char*& folder) {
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
    const std::string root = platform::ChooseDeviceRoot(optionFolder);
    if (root.empty() || !platform::SetDeviceRoot(root)) {
        std::fprintf(stderr, "%s: the device root '%s' is not a folder\n", program,
                     optionFolder ? optionFolder : "(TOLVANE_ROOT or current folder)");
        return false;
    }
    KeyValueFile::SetProgramFolder(platform::ProgramFolder());
    return true;
}
