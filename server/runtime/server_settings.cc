#include "server/runtime/server_settings.h"

namespace {

struct Default {
    const char* key;
    const char* value;
};

// Order and letter case are part of what the postmaster letter shows.
constexpr Default kDefaults[] = {
    {"HOMEDIR", "\\tolvane\\local\\"},
    {"TMPDIR", "\\tolvane\\tmp\\"},
    {"QUEUEDIR", "\\tolvane\\queue\\"},
    {"POPAUTHDIR", "\\tolvane\\popauth\\"},
    {"CLEANUPTIMER", "1800"},
    {"SENDMAILROUNDTIMER", "1200"},
    {"QUEUELIFETIME", "172800"},
    {"POPBEFORESMTP", "On"},
    {"POPAUTHTIMEOUT", "1800"},
    {"DNSQUERYTIMEOUT", "30"},
    {"SMTPSERVERS", "4"},
    {"SMTPPORT", "25"},
    {"ME", "localhost"},
    {"RCPTHOSTS", "\\tolvane\\rcpthosts.txt"},
    {"BADMAILFROM", "\\tolvane\\badmailfrom.txt"},
    {"MAXMAILSIZE", "1024000"},
    {"SMTPDTIMEOUT", "120"},
    {"UseSMTPAuthPlain", "No"},
    {"UseSMTPAuthLogin", "No"},
    {"UseSMTPAuthCramMD5", "Yes"},
    {"UseSMTPAuthDigestMD5", "No"},
    {"SMTPGREETINGTIMEOUT", "300"},
    {"SMTPMAILTIMEOUT", "300"},
    {"SMTPRCPTTIMEOUT", "300"},
    {"SMTPDATASTARTTIMEOUT", "120"},
    {"SMTPDATABLOCKTIMEOUT", "600"},
    {"POP3SERVERS", "4"},
    {"POP3PORT", "110"},
    {"PASSWDFILE", "\\tolvane\\passwd.txt"},
    {"USEAPOPONLY", "No"},
    {"STRAGEWATERMARK", "0"},
    {"MEMORYWATERMARK", "512000"},
    {"SMTPSESSIONLIMIT", "1800"},
    {"POP3SESSIONLIMIT", "7200"},
    {"AUTHFAILLIMIT", "10"},
    {"AUTHFAILWINDOW", "600"},
    {"MAXRECIPIENTS", "1000"},
    {"MAXCLIENTCONNECTIONS", "auto"},
};

}  // namespace

ServerSettings::ServerSettings() {
    StoreDefaults();
    LoadConfig();
}

ServerSettings::~ServerSettings() = default;

void ServerSettings::StoreDefaults() {
    for (const Default& entry : kDefaults) Set(entry.key, entry.value);
}

bool ServerSettings::LoadConfig() {
    // A failed load leaves what was stored before it, the defaults; out of memory it has
    // emptied the table, and the defaults are put back so the server still has settings.
    const bool loaded = Load("config.txt");
    if (!loaded && IsEmpty()) StoreDefaults();
    if (GetInt("MAXMAILSIZE") < kMinMaxMailSize) SetInt("MAXMAILSIZE", kMinMaxMailSize);
    return loaded;
}
