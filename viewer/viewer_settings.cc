#include "viewer/viewer_settings.h"

#include <algorithm>

#include "common/string_routines.h"

#include "viewer/syslog_line.h"

namespace {

struct Default {
    const char* key;
    const char* value;
};

// The order is the order of the table, which a dump of the settings shows.
constexpr Default kDefaults[] = {
    {"logfilename", "maillog.txt"},
    {"logsize", "10240"},
    {"displine", "200"},
    {"port", "514"},
    {"allowfrom", "127.0.0.1"},
    {"cashsize", "4096"},  // kept for files that set it; the viewer
                           // does not read it
    {"listenaddress", "127.0.0.1"},
    {"level", "info"},
};

constexpr const char* kLevelNames[kSeverityCount] = {
    "emergency", "alert", "critical", "error", "warning", "notice", "info", "debug",
};

}  // namespace

ViewerSettings::~ViewerSettings() = default;

bool ViewerSettings::LoadSettings(const std::string& settingsPath) {
    for (const Default& d : kDefaults) {
        Set(d.key, d.value);
    }
    return LoadHost(settingsPath);
}

uint16_t ViewerSettings::ListenPort() const {
    return static_cast<uint16_t>(GetInt("port") & 0xFFFFu);
}

std::string ViewerSettings::LogFileName() const {
    const char* name = Get("logfilename");
    if (name == nullptr || name[0] == '\0' || StrLen(name) > platform::kMaxSystemPath) {
        return kFallbackLogFileName;
    }
    return name;
}

uint32_t ViewerSettings::DisplayLineLimit() const {
    return std::max<uint32_t>(GetInt("displine"), 8);
}

uint32_t ViewerSettings::LogSizeLimit() const { return GetInt("logsize"); }

std::string ViewerSettings::ListenAddress() const {
    const char* value = Get("listenaddress");
    return value != nullptr && value[0] != '\0' ? value : "127.0.0.1";
}

int ViewerSettings::Level() const {
    const char* value = Get("level");
    if (value == nullptr) {
        return kSeverityInfo;
    }
    if (value[0] >= '0' && value[0] <= '7' && value[1] == '\0') {
        return value[0] - '0';
    }
    for (int s = 0; s < kSeverityCount; ++s) {
        if (StrICmp(value, kLevelNames[s]) == 0) {
            return s;
        }
    }
    return kSeverityInfo;
}

std::string ViewerSettings::AllowFrom() const {
    const char* value = Get("allowfrom");
    return value != nullptr ? value : "";
}
