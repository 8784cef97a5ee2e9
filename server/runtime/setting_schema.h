// The one schema of config.txt: every key the four programs know, with the kind of value it
// takes, its built-in value, what an unset key means, the range a number is taken in, one line
// of documentation and the programs that read it. The settings table (server_settings.h), the
// checks of config.txt (setting_rules.h), the typed Config (config.h), --check, the postmaster
// letter and the tests all iterate this table; no other list of keys or defaults exists.
// Constant data and pure functions; thread safe.
#pragma once

#include <cstdint>
#include <span>

// The kinds of value; setting_rules.h says what each accepts.
enum class SettingKind {
    Port,
    Count,
    Seconds,
    Size,
    Switch,
    Folder,
    File,
    AddressList,
    HostPort,
    Level,
    Choice,
    Text
};

// The programs that read a key (bits); 0 for a key that is stored and shown but read by none.
enum SettingReader : unsigned {
    kReadByServer = 1,    // tolvane
    kReadByRundle = 2,    // rundle
    kReadBySendmail = 4,  // sendmail
};

struct SettingRule {
    const char* key;   // in the letter case the documentation uses
    SettingKind kind;  //
    // Stored in the settings table at start, so the postmaster letter shows it; null for a
    // key that is unset unless config.txt sets it.
    const char* builtIn;
    // For a key without a built-in value: what the programs take while it is unset (not in
    // the table, or given empty); null where being unset has a meaning of its own, which
    // `doc` tells.
    const char* fallback;
    // The range a number is taken in: a value outside it is taken as the nearer end.
    uint32_t least;
    uint32_t most;
    unsigned readers;  // SettingReader bits
    const char* doc;   // one line
};

// Every key, in the order the built-in values are stored (and the postmaster letter shows).
std::span<const SettingRule> SettingSchema();

// The value a key has while config.txt does not set it: builtIn, else fallback (may be null).
inline const char* DefaultValue(const SettingRule& rule) {
    return rule.builtIn != nullptr ? rule.builtIn : rule.fallback;
}

// The rule of `key` (letter case ignored), or null for a key that is no setting.
const SettingRule* FindSettingRule(const char* key);
