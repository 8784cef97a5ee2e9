/*
 * Decides whether a mail address belongs to this server and, when asked, where its mailbox folder
 * lies. GetHomePath supplies ME and HOMEDIR to GetHomePathIn, which checks the settings, then the
 * local part, then the domain, and calls MailboxHostPath last. An unusable local part is therefore
 * reported even when the domain is foreign.
 */
#include "server/accounts/home_path.h"

#include "platform/store_path.h"

#include "common/key_value_table.h"
#include "common/string_routines.h"

#include "server/runtime/config.h"
#include "server/runtime/process_objects.h"

std::string MailboxHostPath(const char* homeFolder, const std::string& local) {
    std::string folder = platform::ConfiguredPath(homeFolder);
    if (folder.empty() || local.empty()) return "";
    if (folder.back() != '/') folder += '/';
    const std::string found = platform::FindEntryIgnoringCase(folder, local);
    return folder + (found.empty() ? local : found);
}

HomePathResult GetHomePathIn(const char* me, const char* homeDir, const char* address,
                             std::string* path) {
    // An empty setting is as good as none: an empty HOMEDIR would put homes in the root.
    if (address == nullptr || me == nullptr || homeDir == nullptr || me[0] == '\0' ||
        homeDir[0] == '\0') {
        return kHomeNotConfigured;
    }

    // With "a@b@ME" the local part is "a@b". A final "@" leaves domain pointing at an empty
    // string, not null, so it still goes through the comparison with ME.
    const char* at = StrRChr(address, '@');
    const char* domain = at != nullptr ? at + 1 : nullptr;
    const size_t localLength = at != nullptr ? static_cast<size_t>(at - address) : StrLen(address);

    if (localLength == 0 || localLength > kMaxLocalPart) return kHomeBadLocalPart;
    for (size_t i = 0; i < localLength; ++i) {
        if (address[i] == '\\' || address[i] == '/') return kHomeBadLocalPart;
    }
    if ((localLength == 1 && address[0] == '.') ||
        (localLength == 2 && address[0] == '.' && address[1] == '.')) {
        return kHomeBadLocalPart;
    }

    if (domain != nullptr && StrICmp(domain, me) != 0) return kHomeOtherDomain;

    // On failure *path has already been overwritten with "". A null path skips this step, so
    // HOMEDIR is then not resolved.
    if (path != nullptr) {
        *path = MailboxHostPath(homeDir, std::string(address, localLength));
        if (path->empty()) return kHomeNotConfigured;
    }
    return kHomeLocalUser;
}

HomePathResult GetHomePath(const char* address, std::string* path) {
    const Config& config = CurrentConfig();
    return GetHomePathIn(config.me.c_str(), config.homeDir.c_str(), address, path);
}
