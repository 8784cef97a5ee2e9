#include "server/tls/server_tls.h"

#include <cstring>

#include "platform/device_root.h"

#include "common/key_value_file.h"
#include "common/key_value_table.h"
#include "common/string_routines.h"

namespace {

std::unique_ptr<TlsContext> g_serverTls;

bool IsSet(const char* value) { return value != nullptr && value[0] != '\0'; }

}  // namespace

bool SettingFileHostPath(const char* systemPath, std::string& hostPath) {
    if (!IsSet(systemPath)) return false;
    std::string full;
    if (std::strpbrk(systemPath, "\\/") == nullptr) full = KeyValueFile::ProgramFolder();
    full += systemPath;
    return platform::HostPath(full.c_str(), hostPath);
}

bool LoadServerTls(const KeyValueTable& settings, std::string& error) {
    g_serverTls.reset();
    const char* cert = settings.Get("TLSCERTFILE");
    const char* key = settings.Get("TLSKEYFILE");
    if (!IsSet(cert) && !IsSet(key)) return false;
    error.clear();
    std::string certPath;
    std::string keyPath;
    if (!IsSet(cert) || !IsSet(key)) {
        error = IsSet(cert) ? "TLSKEYFILE is not set" : "TLSCERTFILE is not set";
    } else if (!SettingFileHostPath(cert, certPath)) {
        error = std::string(cert) + ": not a usable path";
    } else if (!SettingFileHostPath(key, keyPath)) {
        error = std::string(key) + ": not a usable path";
    } else {
        g_serverTls = TlsContext::ForServer(certPath, keyPath, error);
    }
    return g_serverTls != nullptr;
}

const TlsContext* ServerTls() { return g_serverTls.get(); }

void SetServerTls(std::unique_ptr<TlsContext> context) { g_serverTls = std::move(context); }

bool TlsRequiredForPlain(const KeyValueTable& settings) {
    const char* value = settings.Get("TLSREQUIREDFORPLAIN");
    return value != nullptr && StrICmp(value, "Yes") == 0;
}
