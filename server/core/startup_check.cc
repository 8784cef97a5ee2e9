#include "server/core/startup_check.h"

// standard
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// platform
#include "platform/path_check.h"

// common
#include "common/key_value_file.h"

// server
#include "server/log/syslog_client.h"
#include "server/support/client_networks.h"
#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"
#include "server/smtp/smtp_settings.h"

namespace {

void Check(const char* key, const std::string& systemPath, platform::PathUse use,
           std::vector<SettingPathProblem>& problems) {
    std::string host;
    const std::string why = platform::PathProblem(systemPath.c_str(), use, host);
    if (why.empty()) return;
    char line[640];
    std::snprintf(line, sizeof line, "%s %s %s (%s): %s.", key,
                  use == platform::PathUse::WritableFolder ? "folder" : "file", systemPath.c_str(),
                  host.empty() ? "-" : host.c_str(), why.c_str());
    problems.push_back({key, line});
}

std::string SettingText(const char* key) {
    const char* value = Settings().Get(key);
    return value != nullptr ? value : "";
}

// A file setting without a folder is looked up in the server's program folder, as the
// key/value files do when they load it.
std::string FilePath(const char* key) {
    std::string value = SettingText(key);
    if (!value.empty() && value.find('\\') == std::string::npos &&
        value.find('/') == std::string::npos) {
        value = std::string(KeyValueFile::ProgramFolder()) + value;
    }
    return value;
}

}  // namespace

std::vector<SettingPathProblem> SettingsPathProblems() {
    std::vector<SettingPathProblem> problems;
    for (const char* key : {"HOMEDIR", "TMPDIR", "QUEUEDIR", "POPAUTHDIR"}) {
        Check(key, SettingText(key), platform::PathUse::WritableFolder, problems);
        // The queue keeps each message's recipient index in a folder of its own.
        if (std::strcmp(key, "QUEUEDIR") == 0) {
            Check("QUEUEDIR", SettingText(key) + "index\\", platform::PathUse::WritableFolder,
                  problems);
        }
    }
    Check("PASSWDFILE", FilePath("PASSWDFILE"), platform::PathUse::ReadableFile, problems);
    return problems;
}

std::string SettingFilePath(const char* key) { return FilePath(key); }

int CheckSettingsPaths() {
    const std::vector<SettingPathProblem> problems = SettingsPathProblems();
    for (const SettingPathProblem& problem : problems) {
        ServerLog().Log(problem.text.c_str(), kSeverityError);
    }
    return static_cast<int>(problems.size());
}

int CheckRelayClients() {
    const std::vector<std::string> malformed = MalformedClientEntries(RelayClients());
    for (const std::string& entry : malformed) {
        const std::string line =
            "RELAYCLIENTS entry \"" + entry + "\" is not an address or network; ignored.";
        ServerLog().Log(line.c_str(), kSeverityError);
    }
    return static_cast<int>(malformed.size());
}

int ReportSettingsProblems() {
    const ServerSettings& settings = Settings();
    if (!settings.ConfigFound()) {
        ServerLog().Log("config.txt not found: built-in settings in use.", kSeverityWarning);
    }
    for (const std::string& problem : settings.Problems()) {
        ServerLog().Log(problem.c_str(), kSeverityError);
    }
    return static_cast<int>(settings.Problems().size());
}
