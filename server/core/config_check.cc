#include "server/core/config_check.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/path_check.h"

#include "server/tls/server_tls.h"
#include "server/runtime/config.h"
#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"
#include "server/runtime/settings_report.h"
#include "server/core/dkim_setup.h"
#include "server/core/dns_records_check.h"
#include "server/core/sending_address_check.h"
#include "server/core/startup_check.h"

namespace {

bool IsSet(const char* value) { return value != nullptr && *value != '\0'; }

// Alias files are the plain files among the mailbox folders in HOMEDIR; one the server cannot
// read fails every delivery to its name, so each such file is named with the reason.
int ReportAliasFiles(const Config& config, FILE* out) {
    const char* home = config.homeDir.c_str();
    std::string hostHome;
    if (!IsSet(home) ||
        !platform::PathProblem(home, platform::PathUse::WritableFolder, hostHome).empty()) {
        return 0;  // the folder check above names it
    }
    int problems = 0;
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator(hostHome, failed)) {
        std::error_code kind;
        if (entry.is_directory(kind)) continue;
        const std::string path = entry.path().string();
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        std::string why;
        if (fd < 0) {
            why = strerror(errno);
        } else {
            struct stat info {};
            if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) why = "not a regular file";
            close(fd);
        }
        if (why.empty()) continue;
        std::fprintf(out, "alias file %s%s cannot be read: %s.\n", home,
                     entry.path().filename().string().c_str(), why.c_str());
        ++problems;
    }
    return problems;
}

}  // namespace

int RunConfigCheck(FILE* out, bool dnsAsked) {
    const ServerSettings& settings = Settings();
    const Config& config = CurrentConfig();
    int problems = PrintSettingsReport(settings, out);

    // Whatever the start would log about the settings, the check names too.
    for (const StartFinding& finding : StartFindings()) {
        std::fprintf(out, "%s%s\n", SettingOrigin(settings, finding.key).c_str(),
                     finding.text.c_str());
        ++problems;
    }

    // Lists the server reads at every use: a given one must be readable (a built-in one
    // that does not exist is an empty list).
    for (const char* key : {"BADMAILFROM", "SENDERADDRESSES"}) {
        if (settings.LineOf(key) == 0 || !IsSet(settings.Get(key))) continue;
        const std::string path = SettingFilePath(key);
        std::string host;
        const std::string why =
            platform::PathProblem(path.c_str(), platform::PathUse::ReadableFile, host);
        if (why.empty()) continue;
        std::fprintf(out, "%s%s file %s (%s): %s.\n", SettingOrigin(settings, key).c_str(), key,
                     path.c_str(), host.empty() ? "-" : host.c_str(), why.c_str());
        ++problems;
    }

    problems += ReportAliasFiles(config, out);
    problems += ReportSigningKeyProblems(out);
    if (dnsAsked || config.dnsServer.has_value()) {
        problems += ReportDnsRecords(out);
        if (dnsAsked) problems += ReportSendingAddress(out);
    }

    // TLS files may also be host files outside the device root (certbot's), read as the
    // server and rundle read them.
    if (settings.LineOf("RELAYCAFILE") != 0 && !config.relayCaFile.empty()) {
        std::string host;
        const std::string why = TlsFileProblem(config.relayCaFile.c_str(), host);
        if (!why.empty()) {
            std::fprintf(out, "%sRELAYCAFILE file %s: %s.\n",
                         SettingOrigin(settings, "RELAYCAFILE").c_str(), host.c_str(), why.c_str());
            ++problems;
        }
    }

    return FinishCheck(problems, out);
}
