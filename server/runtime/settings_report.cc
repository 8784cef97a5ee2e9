/*
 * Prints what a settings load changed and got wrong, and turns a number of problems into an exit
 * status. PrintSettingsReport returns its count instead of printing a verdict, so a caller can add
 * problems of its own before FinishCheck writes the last line.
 */
#include "server/runtime/settings_report.h"

#include <cstring>

#include "common/string_routines.h"

#include "server/runtime/server_settings.h"

int PrintSettingsReport(const ServerSettings& settings, FILE* out) {
    int problems = 0;
    if (!settings.ConfigFound()) {
        std::fprintf(out, "%s not found: built-in settings in use\n", ServerSettings::kConfigName);
        ++problems;
    }
    std::fprintf(out, "Settings that differ from the built-in values:\n");
    int shown = 0;
    for (const char* entry = settings.First(); entry != nullptr; entry = settings.Next(entry)) {
        const char* value = ServerSettings::ValueOf(entry);
        const char* builtIn = ServerSettings::BuiltInValue(entry);
        // A key without a built-in value has nothing to be compared with, so it is listed whenever
        // the table holds it. The comparison is exact: a value that differs in letter case alone
        // is listed too.
        if (builtIn != nullptr && std::strcmp(builtIn, value) == 0) continue;
        // The key is matched without regard to letter case, so the value stays masked however the
        // entry is spelt.
        const bool secret = StrICmp(entry, "RELAYPASSWORD") == 0;
        std::fprintf(out, "  %s %s", entry, secret ? "****" : value);
        const unsigned line = settings.LineOf(entry);
        if (line != 0) std::fprintf(out, "  (%s line %u)", ServerSettings::kConfigName, line);
        std::fputc('\n', out);
        ++shown;
    }
    if (shown == 0) std::fprintf(out, "  (none)\n");
    for (const std::string& problem : settings.Problems()) {
        std::fprintf(out, "%s\n", problem.c_str());
        ++problems;
    }
    return problems;
}

std::string SettingOrigin(const ServerSettings& settings, const char* key) {
    const unsigned line = settings.LineOf(key);
    if (line == 0) return std::string("built-in ");
    return std::string(ServerSettings::kConfigName) + " line " + std::to_string(line) + ": ";
}

int FinishCheck(int problems, FILE* out) {
    if (problems == 0) {
        std::fprintf(out, "no problems found.\n");
        return 0;
    }
    std::fprintf(out, "%d problem%s found.\n", problems, problems == 1 ? "" : "s");
    return 1;
}
