/*
 * Looks for settings that keep parts of the server from working and collects each as a
 * StartFinding instead of logging it on the spot. StartFindings runs four checks in a fixed order,
 * each appending to the same vector; they read the current settings and the files these name, but
 * publish nothing. ReportStartFindings logs the problems of config.txt first and the findings
 * after them, and decides from both whether the start goes on.
 */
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
#include "server/tls/server_tls.h"
#include "server/tls/tls_check.h"
#include "server/runtime/config.h"
#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"

namespace {

bool IsSet(const char* value) { return value != nullptr && *value != '\0'; }

// Adds one error that does not stop the start when the path cannot be used as `use` asks, and
// nothing when it can. The finding keeps the `key` pointer itself, so pass a string literal or
// something else that outlives the list.
void CheckPath(const char* key, const std::string& systemPath, platform::PathUse use,
               std::vector<StartFinding>& findings) {
    std::string host;
    const std::string why = platform::PathProblem(systemPath.c_str(), use, host);
    if (why.empty()) return;
    char line[640];
    std::snprintf(line, sizeof line, "%s %s %s (%s): %s.", key,
                  use == platform::PathUse::WritableFolder ? "folder" : "file", systemPath.c_str(),
                  host.empty() ? "-" : host.c_str(), why.c_str());
    findings.push_back({key, line, kSeverityError, false});
}

std::string SettingText(const char* key) {
    const char* value = Settings().Get(key);
    return value != nullptr ? value : "";
}

void CheckPaths(std::vector<StartFinding>& findings) {
    const Config& config = CurrentConfig();
    const std::pair<const char*, const std::string&> folders[] = {
        {"HOMEDIR", config.homeDir},
        {"TMPDIR", config.tmpDir},
        {"QUEUEDIR", config.queueDir},
        {"POPAUTHDIR", config.popAuthDir}};
    for (const auto& [key, folder] : folders) {
        CheckPath(key, folder, platform::PathUse::WritableFolder, findings);
        // The queue keeps each message's recipient index in a folder of its own.
        if (std::strcmp(key, "QUEUEDIR") == 0) {
            CheckPath("QUEUEDIR", folder + "index\\", platform::PathUse::WritableFolder, findings);
        }
    }
    CheckPath("PASSWDFILE", SettingFilePath("PASSWDFILE"), platform::PathUse::ReadableFile,
              findings);
}

// Loaded as the start loads it: a list that is missing, empty or unreadable accepts no
// domain.
void CheckRcptHosts(std::vector<StartFinding>& findings) {
    // A throwaway table: only the result of the load counts, and RcptHosts() is left for
    // ServerMain to fill.
    KeyValueFile domains;
    if (domains.Load(CurrentConfig().rcptHosts.c_str())) return;
    findings.push_back({"RCPTHOSTS",
                        "RCPTHOSTS file " + SettingFilePath("RCPTHOSTS") +
                            " is missing, empty or unreadable: load rcpthosts "
                            "file failed.",
                        kSeverityWarning, false, "load rcpthosts file failed."});
}

// Each finding made here stops the start. Having neither file set is valid and adds nothing.
void CheckCertificate(std::vector<StartFinding>& findings) {
    const char* cert = CurrentConfig().tlsCertFile.c_str();
    const char* key = CurrentConfig().tlsKeyFile.c_str();
    // Exactly one of the two is set: with only TLSCERTFILE given, the text reads "TLSCERTFILE is
    // set, but TLSKEYFILE is not."
    if (IsSet(cert) != IsSet(key)) {
        const char* given = IsSet(cert) ? "TLSCERTFILE" : "TLSKEYFILE";
        const char* missing = IsSet(cert) ? "TLSKEYFILE" : "TLSCERTFILE";
        findings.push_back({given, std::string(given) + " is set, but " + missing + " is not.",
                            kSeverityError, true});
        return;
    }
    if (!IsSet(cert)) return;
    std::string certPath;
    std::string keyPath;
    if (!TlsFileHostPath(cert, certPath) || !TlsFileHostPath(key, keyPath)) {
        findings.push_back({"TLSCERTFILE", "TLSCERTFILE or TLSKEYFILE is not a usable path.",
                            kSeverityError, true});
        return;
    }
    for (const std::string& problem : TlsFilesProblems(certPath, keyPath)) {
        // rfind from position 0 is a prefix test: a problem whose text starts with TLSKEYFILE goes
        // under that key, any other under TLSCERTFILE.
        const char* from = problem.rfind("TLSKEYFILE", 0) == 0 ? "TLSKEYFILE" : "TLSCERTFILE";
        findings.push_back({from, problem, kSeverityError, true});
    }
}

// What the services do without a certificate.
void CheckServicesWithoutTls(std::vector<StartFinding>& findings) {
    const Config& config = CurrentConfig();
    // Goes by whether TLSCERTFILE is set, not by whether it loads: a certificate that is set but
    // cannot serve is CheckCertificate's to report.
    if (!config.tlsCertFile.empty()) return;
    const std::pair<const char*, unsigned short> tlsPorts[] = {{"SMTPSPORT", config.smtpsPort},
                                                               {"POP3SPORT", config.pop3sPort}};
    for (const auto& [key, port] : tlsPorts) {
        // Port 0 means the service is off: with SMTPSPORT 465 and POP3SPORT 0, only SMTPSPORT is
        // reported.
        if (port == 0) continue;
        findings.push_back(
            {key, std::string(key) + " is set, but no TLS certificate is loaded: not listening.",
             kSeverityError, false});
    }
    if (config.submissionPort != 0) {
        findings.push_back({"SUBMISSIONPORT",
                            "SUBMISSIONPORT is set, but no TLS certificate is loaded: no login "
                            "can be taken there until one is.",
                            kSeverityWarning, false});
    }
    if (TlsRequiredForPlain(CurrentConfig().tlsRequiredForPlain)) {
        findings.push_back({"TLSREQUIREDFORPLAIN",
                            "TLSREQUIREDFORPLAIN is Yes without TLS: no login is taken (AUTH, "
                            "USER/PASS, APOP).",
                            kSeverityWarning, false});
    }
}

}  // namespace

std::string SettingFilePath(const char* key) {
    std::string value = SettingText(key);
    // An empty value stays empty, or an unset file would turn into the program folder itself. A
    // bare passwd.txt gets the folder put in front, while \tolvane\passwd.txt has a separator and
    // is returned as it stands.
    if (!value.empty() && value.find('\\') == std::string::npos &&
        value.find('/') == std::string::npos) {
        value = std::string(KeyValueFile::ProgramFolder()) + value;
    }
    return value;
}

std::vector<StartFinding> StartFindings() {
    std::vector<StartFinding> findings;
    CheckPaths(findings);
    CheckRcptHosts(findings);
    CheckCertificate(findings);
    CheckServicesWithoutTls(findings);
    return findings;
}

bool ReportStartFindings() {
    const ServerSettings& settings = Settings();
    if (!settings.ConfigFound()) {
        ServerLog().Log("config.txt not found: built-in settings in use.", kSeverityWarning);
    }
    // One bad line in config.txt is enough to stop the start, whereas a missing config.txt by
    // itself only causes the warning above.
    bool stops = !settings.Problems().empty();
    for (const std::string& problem : settings.Problems()) {
        ServerLog().Log(problem.c_str(), kSeverityError);
    }
    for (const StartFinding& finding : StartFindings()) {
        ServerLog().Log(finding.startLine != nullptr ? finding.startLine : finding.text.c_str(),
                        finding.severity);
        // The loop goes on after a finding that stops the start, so a single attempt logs all of
        // them.
        if (finding.stopsStart) stops = true;
    }
    if (!stops) return true;
    // Logged lines of this severity are also written to standard error (unless --log-level
    // hides errors), so whoever started the server reads every problem and this line.
    ServerLog().Log("config.txt has errors: the server does not start.", kSeverityError);
    return false;
}
