#include "sendmail/local_server.h"

#include <cstdlib>

#include "common/key_value_file.h"

#include "server/runtime/listen_addresses.h"

std::string ChooseSendmailRoot(const char* option, bool& named) {
    named = true;
    if (option != nullptr) return option;
    const char* variable = std::getenv("TOLVANE_ROOT");
    if (variable != nullptr && variable[0] != 0) return variable;
    named = false;
    return kPackagedDeviceRoot;
}

bool FindLocalServer(const std::string& root, LocalServer& out, std::string& error) {
    out = LocalServer{};
    out.addresses = LocalServerAddresses(nullptr);
    const std::string path = root + "/tolvane/config.txt";
    KeyValueFile config;
    if (!config.LoadHost(path)) return true;
    out.configPath = path;
    out.addresses = LocalServerAddresses(config.Get("LISTENADDRESS"));
    const char* port = config.Get("SMTPPORT");
    if (port == nullptr) return true;
    char* end = nullptr;
    const long number = std::strtol(port, &end, 10);
    while (*end == ' ' || *end == '\t') ++end;  // config.txt keeps trailing blanks
    if (end == port || *end != 0 || number < 1 || number > 65535) {
        error = std::string("SMTPPORT '") + port + "' in " + path + " is not a port";
        return false;
    }
    out.port = static_cast<unsigned short>(number);
    return true;
}
