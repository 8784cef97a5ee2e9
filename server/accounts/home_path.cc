#include "server/accounts/home_path.h"

#include "common/key_value_table.h"
#include "common/string_routines.h"

#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"

namespace {

// HOMEDIR contributes at most this many characters, so that with a 64-character local part
// the path stays within 259.
constexpr size_t kHomeDirPrefix = 195;

}  // namespace

int GetHomePathIn(const char* me, const char* homeDir, const char* address, char* path) {
    // An empty setting is as good as none: an empty HOMEDIR would put homes in the root.
    if (address == nullptr || me == nullptr || homeDir == nullptr || me[0] == '\0' ||
        homeDir[0] == '\0') {
        return -3;
    }

    const char* at = StrRChr(address, '@');
    const char* domain = at != nullptr ? at + 1 : nullptr;
    const size_t localLength = at != nullptr ? static_cast<size_t>(at - address) : StrLen(address);

    if (localLength == 0 || localLength > kMaxLocalPart) return -1;
    for (size_t i = 0; i < localLength; ++i) {
        if (address[i] == '\\' || address[i] == '/') return -1;
    }
    if ((localLength == 1 && address[0] == '.') ||
        (localLength == 2 && address[0] == '.' && address[1] == '.')) {
        return -1;
    }

    if (domain != nullptr && StrICmp(domain, me) != 0) return 0;

    if (path != nullptr) {
        StrCopyN(path, "", kHomePathSize - 1);
        StrCatN(path, homeDir, kHomeDirPrefix);
        StrCatN(path, address, localLength);
    }
    return 1;
}

int GetHomePath(const char* address, char* path) {
    const ServerSettings& settings = Settings();
    return GetHomePathIn(settings.Get("ME"), settings.Get("HOMEDIR"), address, path);
}
