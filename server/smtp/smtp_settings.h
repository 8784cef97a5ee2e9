// The settings the SMTP service reads where it uses them (the table is filled before the
// listeners start and only read afterwards, so any worker thread may call these).
#pragma once

// The keys of the three AUTH switches; each mechanism is on when its value is "Yes" in any
// letter case.
inline constexpr const char kAuthPlainKey[] = "UseSMTPAuthPlain";
inline constexpr const char kAuthLoginKey[] = "UseSMTPAuthLogin";
inline constexpr const char kAuthCramMd5Key[] = "UseSMTPAuthCramMD5";

// True when the setting `key` equals "Yes", A-Z folded.
bool SmtpAuthEnabled(const char* key);

// The server's own domain and host name (setting ME); "localhost" when it is not set.
// The text belongs to the settings table.
const char* SmtpMe();

// The client addresses that may relay (RELAYCLIENTS; kDefaultRelayClients, the loopback
// addresses, when it is not set, nobody when it is set empty). The text belongs to the
// settings table or is a constant.
const char* RelayClients();

// The text of a setting, or "" when it is not set. The text belongs to the settings table.
const char* SmtpSetting(const char* key);
