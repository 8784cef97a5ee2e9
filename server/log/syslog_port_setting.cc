/*
 * Turns two text settings into the process-wide log port and send level, and re-aims the one
 * client that already exists.
 */
#include "server/log/syslog_port_setting.h"

#include <cstdint>

#include "common/string_routines.h"

bool ApplySyslogPortSetting(SyslogClient& client, const KeyValueTable& settings) {
    // Comes before the port checks, so the level takes effect even when this returns false.
    ApplySyslogLevelSetting(settings);
    const char* port = settings.Get("SYSLOGPORT");
    if (port == nullptr) return false;
    if (StrICmp(port, "off") == 0) {
        SyslogClient::SetTargetPort(SyslogClient::kNoDatagrams);
        client.Retarget();
        return true;
    }
    const uint32_t value = ParseDecimal(port);
    // Zero equals kNoDatagrams, which only "off" may select.
    if (value == 0 || value > 65535) return false;
    SyslogClient::SetTargetPort(static_cast<unsigned short>(value));
    client.Retarget();
    return true;
}

int ParseSyslogLevel(const char* value) {
    // An empty value fails at value[0], before value[1] is read.
    if (value == nullptr || value[0] < '0' || value[0] > '7' || value[1] != '\0') return -1;
    return value[0] - '0';
}

unsigned ApplySyslogLevelSetting(const KeyValueTable& settings) {
    const int level = ParseSyslogLevel(settings.Get("SYSLOGLEVEL"));
    const unsigned applied = level < 0 ? 7u : static_cast<unsigned>(level);
    SyslogClient::SetSendLevel(applied);
    return applied;
}
