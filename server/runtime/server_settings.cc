#include "server/runtime/server_settings.h"

#include <cstdio>
#include <cstring>

#include "platform/file.h"

#include "common/string_routines.h"

#include "server/runtime/setting_rules.h"

namespace {

// Why a line is no "KEY VALUE" line at all, or "": control characters other than the tab,
// a blank (a file saved by a program that is no text editor), or a key written with "=" or ":" in
// place of the blank.
std::string UnreadableLineProblem(const char* key, const char* value) {
    for (const char* text : {key, value}) {
        for (const char* p = text; *p != '\0'; ++p) {
            const auto byte = static_cast<unsigned char>(*p);
            if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
                char code[8];
                std::snprintf(code, sizeof code, "0x%02X", byte);
                return std::string("cannot be read: it holds the control character ") + code;
            }
        }
    }
    const char* joined = std::strpbrk(key, "=:");
    if (joined != nullptr && joined != key) {
        const std::string name(key, joined);
        if (FindSettingRule(name.c_str()) != nullptr) {
            std::string rest = joined + 1;
            if (*value != '\0') rest += std::string(rest.empty() ? "" : " ") + value;
            return "cannot be read: \"" + std::string(key) + (*value ? " " : "") + value +
                   "\" joins key and value with \"" + *joined + "\"; write " + name + " " + rest;
        }
    }
    return "";
}

}  // namespace

ServerSettings::ServerSettings() : KeyValueFile(Blanks::Trimmed) {
    StoreDefaults();
    LoadConfig();
}

ServerSettings::~ServerSettings() = default;

void ServerSettings::StoreDefaults() {
    for (const SettingRule& rule : SettingSchema()) {
        if (rule.builtIn != nullptr) Set(rule.key, rule.builtIn);
    }
}

const char* ServerSettings::BuiltInValue(const char* key) {
    const SettingRule* rule = FindSettingRule(key);
    return rule != nullptr ? rule->builtIn : nullptr;
}

bool ServerSettings::LoadConfig() {
    problems_.clear();
    lines_.clear();
    // A failed load leaves what was stored before it, the defaults; out of memory it has
    // emptied the table, and the defaults are put back so the server still has settings.
    const bool loaded = Load(kConfigName);
    if (!loaded && IsEmpty()) StoreDefaults();
    configFound_ = loaded;
    if (!loaded) {
        // An empty file is a file: only one that cannot be opened is missing.
        platform::File file;
        configFound_ = file.Open((std::string(ProgramFolder()) + kConfigName).c_str(),
                                 platform::File::Mode::ReadExisting);
    }
    if (GetInt("MAXMAILSIZE") < kMinMaxMailSize) SetInt("MAXMAILSIZE", kMinMaxMailSize);
    return loaded;
}

unsigned ServerSettings::LineOf(const char* key) const {
    unsigned found = 0;
    for (const auto& [name, line] : lines_) {
        if (StrICmp(name.c_str(), key) == 0) found = line;
    }
    return found;
}

void ServerSettings::TextEndsAtZeroByte(unsigned lineNumber) {
    problems_.push_back(std::string(kConfigName) + " line " + std::to_string(lineNumber) +
                        ": cannot be read: it holds a zero byte, and neither its rest nor "
                        "the lines after it are read");
}

bool ServerSettings::StoreLine(const char* key, const char* value, unsigned lineNumber) {
    const std::string where =
        std::string(kConfigName) + " line " + std::to_string(lineNumber) + ": ";
    const std::string unreadable = UnreadableLineProblem(key, value);
    if (!unreadable.empty()) {
        problems_.push_back(where + unreadable);
        return true;
    }
    const SettingRule* rule = FindSettingRule(key);
    if (rule == nullptr) {
        const std::string nearest = NearestSettingKey(key);
        problems_.push_back(where + key + " is not a known setting" +
                            (nearest.empty() ? "" : " (did you mean " + nearest + "?)"));
        return true;
    }
    const char* builtIn = BuiltInValue(key);
    std::string normalized;
    const std::string problem = SettingValueProblem(*rule, value, builtIn != nullptr, normalized);
    if (problem.empty()) {
        lines_.emplace_back(key, lineNumber);
        return Set(key, normalized.c_str());
    }
    std::string text = where + key + " " + value + " " + problem;
    if (rule->kind == SettingKind::AddressList) {
        // The built-in list would be wider than the one meant (every address, or the
        // loopback clients): the list stays as written and its faulty entries do nothing.
        lines_.emplace_back(key, lineNumber);
        text += StrICmp(key, "LISTENADDRESS") == 0 ? "; the server cannot listen there"
                                                   : "; such an entry lets no client relay";
        problems_.push_back(text);
        return Set(key, value);
    }
    if (builtIn != nullptr) {
        text += std::string("; the built-in value ") + builtIn + " is in use";
    } else {
        text += "; the setting stays unset";
    }
    problems_.push_back(text);
    return true;
}
