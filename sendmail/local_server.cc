#include "sendmail/local_server.h"

#include <cstdlib>
#include <memory>

#include "platform/device_root.h"
#include "platform/store_path.h"

#include "common/key_value_file.h"

#include "server/runtime/config.h"
#include "server/runtime/listen_addresses.h"
#include "server/runtime/server_settings.h"

#include "sendmail/sender_trust.h"

std::string ChooseSendmailRoot(const char* option, bool& named) {
    named = true;
    if (option != nullptr) return option;
    const char* variable = std::getenv("TOLVANE_ROOT");
    if (variable != nullptr && variable[0] != 0) return variable;
    named = false;
    return kPackagedDeviceRoot;
}

LocalServer FindLocalServer(const std::string& root) {
    LocalServer out;
    out.addresses = LocalServerAddresses(SplitListenAddresses(nullptr));
    // The root without symbolic links, so that the file read is the one judged below.
    char* resolved = realpath(root.c_str(), nullptr);
    const std::string realRoot = resolved != nullptr ? resolved : root;
    std::free(resolved);
    if (!platform::SetDeviceRoot(realRoot)) return out;
    KeyValueFile::SetProgramFolder(platform::ProgramFolder());
    const ServerSettings settings;
    std::string path;
    const std::string systemPath =
        std::string(platform::ProgramFolder()) + ServerSettings::kConfigName;
    if (!settings.ConfigFound() || !platform::StorePath(systemPath.c_str(), path)) return out;
    out.configPath = path;
    out.problems = settings.Problems();
    const std::shared_ptr<const Config> config = MakeConfig(settings);
    out.addresses = LocalServerAddresses(config->listenAddresses);
    out.port = config->smtpPort;

    if (!config->sendmailTrustedUsers) return out;
    // Whoever can write config.txt decides who may send as anyone: a file the calling user
    // could have written (below a root of their own) must not make them trusted.
    std::string why;
    if (!OnlyAdminsCanWrite(path, why)) {
        out.trustNotice = "SENDMAILTRUSTEDUSERS in " + path + " is not used: " + why;
        return out;
    }
    out.trustedUsers = *config->sendmailTrustedUsers;
    return out;
}
