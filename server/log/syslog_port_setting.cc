#include "server/log/syslog_port_setting.h"

#include <cstdint>

#include "common/string_routines.h"

bool ApplySyslogPortSetting(SyslogClient& client, const KeyValueTable& settings) {
    const char* port = settings.Get("SYSLOGPORT");
    if (port == nullptr) return false;
    const uint32_t value = ParseDecimal(port);
    if (value == 0 || value > 65535) return false;
    SyslogClient::SetTargetPort(static_cast<unsigned short>(value));
    client.Retarget();
    return true;
}
