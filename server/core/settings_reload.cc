#include "server/core/settings_reload.h"

// standard
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

// common
#include "common/key_value_file.h"

// server
#include "server/log/syslog_client.h"
#include "server/log/syslog_port_setting.h"
#include "server/runtime/config.h"
#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"
#include "server/core/dkim_setup.h"
#include "server/core/tls_certificate.h"

namespace {

// Read once, when the listeners and the log client start (the TLS certificate and key are
// read anew at every reload: ReloadServerTls).
constexpr const char* kStartOnlyKeys[] = {"SMTPPORT",    "POP3PORT",       "SMTPSPORT",
                                          "POP3SPORT",   "SUBMISSIONPORT", "SMTPSERVERS",
                                          "POP3SERVERS", "LISTENADDRESS",  "SYSLOGPORT"};

bool SameValue(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return std::strcmp(a, b) == 0;
}

}  // namespace

int ReloadSettings() {
    auto settings = std::make_unique<ServerSettings>();
    if (!settings->ConfigFound() || !settings->Problems().empty()) {
        // A half-right file is not applied: the running settings stay whole.
        if (!settings->ConfigFound()) {
            ServerLog().Log("config.txt not found: not applied; the running settings stay.",
                            kSeverityError);
            return 0;
        }
        for (const std::string& problem : settings->Problems()) {
            ServerLog().Log(problem.c_str(), kSeverityError);
        }
        ServerLog().Log("config.txt has errors: not applied; the running settings stay.",
                        kSeverityError);
        return 0;
    }
    int needRestart = 0;
    for (const char* key : kStartOnlyKeys) {
        if (SameValue(Settings().Get(key), settings->Get(key))) continue;
        char line[128];
        std::snprintf(line, sizeof line, "%s changed: takes effect at the next start.", key);
        ServerLog().Log(line, kSeverityWarning);
        ++needRestart;
    }

    auto rcptHosts = std::make_unique<KeyValueFile>();
    if (!rcptHosts->Load(MakeConfig(*settings)->rcptHosts.c_str())) {
        rcptHosts->Clear();  // what a failed load left is not a list to trust
        ServerLog().Log("load rcpthosts file failed.", kSeverityWarning);
    }
    // The send level is the process's, read on each line: it changes at once.
    ApplySyslogLevelSetting(*settings);
    PublishTables(std::move(settings), std::move(rcptHosts));
    ReloadServerTls();
    LoadAndPublishSigningKeys();
    ServerLog().Log("settings reloaded.", kSeverityInfo);
    return needRestart;
}
