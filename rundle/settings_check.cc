#include "rundle/settings_check.h"

#include <string>

#include "platform/path_check.h"

#include "common/key_value_file.h"

#include "server/tls/server_tls.h"
#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"
#include "server/runtime/settings_report.h"

#include "rundle/remote_settings.h"

namespace {

int CheckPath(FILE* out, const ServerSettings& settings, const char* key,
              const std::string& systemPath, platform::PathUse use) {
    std::string host;
    const std::string why = platform::PathProblem(systemPath.c_str(), use, host);
    if (why.empty()) return 0;
    std::fprintf(out, "%s%s %s %s (%s): %s.\n", SettingOrigin(settings, key).c_str(), key,
                 use == platform::PathUse::WritableFolder ? "folder" : "file", systemPath.c_str(),
                 host.empty() ? "-" : host.c_str(), why.c_str());
    return 1;
}

}  // namespace

int RunRemoteSettingsCheck(FILE* out) {
    const ServerSettings& settings = Settings();
    int problems = PrintSettingsReport(settings, out);

    RemoteSettings remote;
    std::string error;
    if (!LoadRemoteSettings(settings, remote, error)) {
        std::fprintf(out, "settings not usable: %s\n", error.c_str());
        return FinishCheck(problems + 1, out);
    }
    problems +=
        CheckPath(out, settings, "QUEUEDIR", remote.queueFolder, platform::PathUse::WritableFolder);
    problems += CheckPath(out, settings, "QUEUEDIR", remote.queueFolder + "index\\",
                          platform::PathUse::WritableFolder);
    // Read as the server reads its TLS files: a host file outside the root too. A given one
    // is checked even while RELAYHOST is unset, so the two programs judge it alike.
    const char* relayCaFile = settings.Get("RELAYCAFILE");
    if (relayCaFile != nullptr && *relayCaFile != '\0' && settings.LineOf("RELAYCAFILE") != 0) {
        std::string host;
        const std::string why = TlsFileProblem(relayCaFile, host);
        if (!why.empty()) {
            std::fprintf(out, "%sRELAYCAFILE file %s: %s.\n",
                         SettingOrigin(settings, "RELAYCAFILE").c_str(), host.c_str(), why.c_str());
            ++problems;
        }
    }
    return FinishCheck(problems, out);
}
