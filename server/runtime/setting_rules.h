// What a value of each kind of setting (setting_schema.h) must be. The server (at start, on
// SIGHUP and with --check), rundle (--check, and every run) and sendmail judge config.txt
// by it, so the programs never disagree on what is valid. Keys are matched with
// the letter case of A-Z ignored. Pure functions and constant data; thread safe.
//
// Kinds and what each accepts (a key without a built-in default may also be given empty,
// which leaves it unset; a Text or File may always be empty):
//   Port         a decimal number 1-65535 (SYSLOGPORT also "off": no log datagrams)
//   Count        a decimal number 0-4294967295 (MAXCLIENTCONNECTIONS also "auto")
//   Seconds      a decimal number of seconds 0-4294967295
//   Size         bytes: a decimal number, or one followed by K (x1024) or M (x1048576),
//                letter case ignored, at most 4294967295 bytes; MAXMAILSIZE at least 65536
//   Switch       Yes or On, No or Off, letter case ignored; stored as the key's own words
//                (Yes/No; On/Off for POPBEFORESMTP and MAILAUTH), so readers compare one
//   Folder       a path that ends with "\" or "/"
//   File         a path (a bare name lies in the server's folder)
//   AddressList  LISTENADDRESS: numeric IPv4 or IPv6 addresses, comma separated;
//                RELAYCLIENTS: addresses and networks (client_networks.h)
//   HostPort     host[:port], [ipv6]:port (RELAYHOST, DNSSERVER)
//   Level        a syslog severity, one digit 0-7 (SYSLOGLEVEL)
//   Choice       one of the key's words, letter case ignored (DMARCPOLICY enforce or
//                record, SPFPOLICY record or reject-fail, HEADERFROMPOLICY refuse or
//                unsigned)
//   Text         anything
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/runtime/setting_schema.h"

// The known key nearest to `key` (fewest letters to add, drop or change, case ignored),
// or "" when none is close enough to be a likely slip.
std::string NearestSettingKey(const char* key);

// The malformed entries of a client network list. The parser lives with the relay rules
// above this folder; each program installs it (MalformedClientEntries) before it reads its
// settings. Without one, RELAYCLIENTS is not judged here.
using NetworkListCheck = std::vector<std::string> (*)(const char* list);
void InstallNetworkListCheck(NetworkListCheck check);

// Why `value` is not valid for `rule` ("is not a port (1-65535)"), or "" when it is.
// `hasDefault` tells whether the key has a built-in value (an empty value then is a fault).
// A valid Size with a K or M suffix is given back in bytes in `normalized`, a valid Switch
// as SwitchWord of its key (otherwise `normalized` is the value as written).
std::string SettingValueProblem(const SettingRule& rule, const char* value, bool hasDefault,
                                std::string& normalized);

// A switch text: Yes or On (true), No or Off (false), letter case ignored; false for
// anything else.
bool ParseSwitchSetting(const char* text, bool& on);

// The word a switch `key` is stored as: "Yes"/"No", or "On"/"Off" for POPBEFORESMTP and
// MAILAUTH, whose readers have always compared those.
const char* SwitchWord(const char* key, bool on);

// A size text in bytes (digits, optionally K or M): false for anything else or above
// 4294967295.
bool ParseSizeSetting(const char* text, uint32_t& bytes);
