#include "server/mailauth/signing_keys.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "platform/device_root.h"
#include "platform/host_files.h"
#include "platform/store_path.h"

#include "common/ascii_case.h"

namespace {

bool Exists(const std::string& hostPath) {
    struct stat info {};
    return stat(hostPath.c_str(), &info) == 0;
}

// The host path of a file setting or table entry: a bare name lies in the server's folder.
// Empty when it names no place below the root.
std::string DeviceHostPath(const std::string& setting) {
    std::string full;
    if (setting.find_first_of("\\/") == std::string::npos) full = platform::ProgramFolder();
    full += setting;
    return platform::ConfiguredPath(full.c_str());
}

// The first word of every line that is neither blank nor a comment.
std::vector<std::string> TableDomains(const std::string& hostPath) {
    std::vector<std::string> domains;
    std::ifstream table(hostPath);
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream words(line);
        std::string domain;
        if (!(words >> domain) || domain[0] == '#') continue;
        LowerAsciiInPlace(domain);
        if (std::find(domains.begin(), domains.end(), domain) == domains.end()) {
            domains.push_back(domain);
        }
    }
    return domains;
}

std::shared_ptr<const SigningKeys>& Published() {
    static std::shared_ptr<const SigningKeys> table = std::make_shared<const SigningKeys>();
    return table;
}

}  // namespace

DkimKeyPath DkimKeyFilePath(const std::string& written) {
    std::string hostPath;
    bool onHost = false;
    if (!platform::ReadOnlyFileHostPath(written.c_str(), hostPath, onHost)) {
        // Not a path below the root (".." in it): refused as one that leads out of it.
        return DkimKeyPath(written, true);
    }
    return DkimKeyPath(hostPath, !onHost);
}

std::shared_ptr<const SigningKeys> LoadSigningKeys(const char* setting) {
    auto result = std::make_shared<SigningKeys>();
    if (setting == nullptr || *setting == '\0') return result;
    result->tableHostPath = DeviceHostPath(setting);
    if (result->tableHostPath.empty()) {
        result->errors.push_back(std::string("DKIMKEYS ") + setting + " is not a usable path");
        return result;
    }
    if (!Exists(result->tableHostPath)) return result;
    result->tableFound = true;
    DkimKeyLoad load = LoadDkimKeys(result->tableHostPath, DkimKeyFilePath);
    result->keys = std::move(load.keys);
    result->errors = std::move(load.errors);
    result->domains = TableDomains(result->tableHostPath);
    return result;
}

void PublishSigningKeys(std::shared_ptr<const SigningKeys> keys) {
    if (!keys) keys = std::make_shared<const SigningKeys>();
    std::atomic_store(&Published(), std::move(keys));
}

std::shared_ptr<const SigningKeys> CurrentSigningKeys() { return std::atomic_load(&Published()); }

bool TableNamesDomain(const SigningKeys& keys, const std::string& domain) {
    const std::string wanted = LowerAscii(domain);
    return std::find(keys.domains.begin(), keys.domains.end(), wanted) != keys.domains.end();
}
