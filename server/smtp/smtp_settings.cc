#include "server/smtp/smtp_settings.h"

// common
#include "common/string_routines.h"

// server
#include "server/support/client_networks.h"
#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"

bool SmtpAuthEnabled(const char* key) {
    const char* value = Settings().Get(key);
    return value != nullptr && StrICmp(value, "Yes") == 0;
}

const char* SmtpMe() {
    const char* me = Settings().Get("ME");
    return me != nullptr ? me : "localhost";
}

const char* SmtpSetting(const char* key) {
    const char* value = Settings().Get(key);
    return value != nullptr ? value : "";
}

const char* RelayClients() {
    const char* value = Settings().Get("RELAYCLIENTS");
    return value != nullptr ? value : kDefaultRelayClients;
}
