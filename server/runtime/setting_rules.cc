/*
 * Judges one setting value by the kind in its rule and answers with the reason it is refused, or
 * with an empty text when it is valid. The reasons are sentence ends ("is not ...", "holds ...")
 * because ServerSettings::StoreLine puts them after the key and the value. Sizes and switches also
 * come back rewritten in one stored form, so later readers meet a single spelling. The only shared
 * state is the installed network list check, which must be in place before settings are read.
 */
#include "server/runtime/setting_rules.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>

#include "common/string_routines.h"

#include "server/runtime/host_and_port.h"
#include "server/runtime/listen_addresses.h"

namespace {

using K = SettingKind;

// Same floor as ServerSettings::kMinMaxMailSize, and the refusal text for MAXMAILSIZE spells the
// number out: change all three together.
constexpr uint32_t kMinMaxMailSize = 65536;

// The words a Choice key takes, ending in null.
const char* const* ChoiceWords(const char* key) {
    // The tables are static because the caller walks the returned pointer after this function has
    // ended.
    static const char* const kDmarcPolicy[] = {"enforce", "record", nullptr};
    static const char* const kSpfPolicy[] = {"record", "reject-fail", nullptr};
    static const char* const kHeaderFromPolicy[] = {"refuse", "unsigned", nullptr};
    static const char* const kNone[] = {nullptr};
    if (StrICmp(key, "DMARCPOLICY") == 0) return kDmarcPolicy;
    if (StrICmp(key, "SPFPOLICY") == 0) return kSpfPolicy;
    if (StrICmp(key, "HEADERFROMPOLICY") == 0) return kHeaderFromPolicy;
    return kNone;
}

// A plain pointer without a lock. While it is null, an AddressList other than LISTENADDRESS passes
// unjudged.
NetworkListCheck g_networkListCheck = nullptr;

inline char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Letters to add, drop or change to turn one key into the other, case ignored.
size_t EditDistance(const char* a, const char* b) {
    const size_t n = std::strlen(b);
    // One row of the edit distance table is enough: row[j] is the distance from the part of `a`
    // read so far to the first j letters of `b`. It starts as 0..n, the cost of adding j letters
    // to nothing. SMTPPROT against SMTPPORT gives 2, since two swapped letters count as two
    // changes.
    std::vector<size_t> row(n + 1);
    for (size_t j = 0; j <= n; ++j) row[j] = j;
    for (const char* p = a; *p != '\0'; ++p) {
        size_t diagonal = row[0];
        row[0] += 1;
        for (size_t j = 1; j <= n; ++j) {
            // row[j] still holds the previous letter's result here; it is saved before being
            // overwritten because the next column needs it as its diagonal.
            const size_t above = row[j];
            const size_t change = diagonal + (Upper(*p) == Upper(b[j - 1]) ? 0 : 1);
            row[j] = std::min({above + 1, row[j - 1] + 1, change});
            diagonal = above;
        }
    }
    return row[n];
}

// Decimal digits only, at most 4294967295.
bool ParseNumber(const char* text, uint32_t& out) {
    if (text == nullptr || *text == '\0') return false;
    uint64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        // Checked at each digit, so the 64-bit value cannot wrap however long the text is:
        // "4294967296" is refused at its last digit.
        if (value > 0xFFFFFFFFu) return false;
    }
    out = static_cast<uint32_t>(value);
    return true;
}

// Chooses between two messages once a number was refused: "70000" as a port is out of range, "25a"
// is no number at all.
bool AllDigits(const char* text) {
    if (*text == '\0') return false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
    }
    return true;
}

std::string ListenAddressProblem(const char* value) {
    std::string bad;
    for (const std::string& address : SplitListenAddresses(value)) {
        // Sixteen bytes hold either family; only the verdict of inet_pton counts and the bytes are
        // dropped. The loop goes on after a bad address so that one message names them all.
        unsigned char bytes[16];
        if (inet_pton(AF_INET, address.c_str(), bytes) == 1) continue;
        if (inet_pton(AF_INET6, address.c_str(), bytes) == 1) continue;
        bad += bad.empty() ? "\"" : ", \"";
        bad += address + "\"";
    }
    if (bad.empty()) return "";
    return "holds " + bad + ", not a numeric IPv4 or IPv6 address";
}

}  // namespace

std::string NearestSettingKey(const char* key) {
    if (key == nullptr) return "";
    const SettingRule* best = nullptr;
    size_t bestDistance = 0;
    for (const SettingRule& rule : SettingSchema()) {
        const size_t distance = EditDistance(key, rule.key);
        // Strictly less, so of two equally near keys the one earlier in the schema is suggested.
        if (best == nullptr || distance < bestDistance) {
            best = &rule;
            bestDistance = distance;
        }
    }
    // A slip changes a few letters; a word of its own is not a slip of a setting.
    const size_t allowed = std::max<size_t>(2, std::strlen(best->key) / 3);
    // The limit grows with the key: SMTPPORT (8 letters) allows 2 edits, MAXCLIENTCONNECTIONS (20
    // letters) allows 6.
    return bestDistance <= allowed ? best->key : "";
}

void InstallNetworkListCheck(NetworkListCheck check) { g_networkListCheck = check; }

bool ParseSwitchSetting(const char* text, bool& on) {
    if (text == nullptr) return false;
    if (StrICmp(text, "Yes") == 0 || StrICmp(text, "On") == 0) {
        on = true;
        return true;
    }
    if (StrICmp(text, "No") == 0 || StrICmp(text, "Off") == 0) {
        on = false;
        return true;
    }
    // False means "no switch word", not "off"; `on` is left as it was.
    return false;
}

const char* SwitchWord(const char* key, bool on) {
    const bool onOff =
        key != nullptr && (StrICmp(key, "POPBEFORESMTP") == 0 || StrICmp(key, "MAILAUTH") == 0);
    if (onOff) return on ? "On" : "Off";
    return on ? "Yes" : "No";
}

bool ParseSizeSetting(const char* text, uint32_t& bytes) {
    if (text == nullptr) return false;
    const size_t length = std::strlen(text);
    if (length == 0) return false;
    uint64_t factor = 1;
    const char last = Upper(text[length - 1]);
    if (last == 'K') factor = 1024;
    if (last == 'M') factor = 1024 * 1024;
    // A lone "K" leaves no digits, which ParseNumber refuses.
    const std::string digits(text, factor == 1 ? length : length - 1);
    uint32_t number = 0;
    if (!ParseNumber(digits.c_str(), number)) return false;
    // Multiplied in 64 bits, so the range test sees the true product: "4095M" fits, while "4096M"
    // is 4294967296 and is refused.
    const uint64_t value = number * factor;
    if (value > 0xFFFFFFFFu) return false;
    bytes = static_cast<uint32_t>(value);
    return true;
}

std::string SettingValueProblem(const SettingRule& rule, const char* value, bool hasDefault,
                                std::string& normalized) {
    // Set before any return, so every kind that does not rewrite its value hands it back as
    // written.
    normalized = value != nullptr ? value : "";
    if (value == nullptr) return "has no value";
    // Settles the empty text before the switch; the Folder case relies on that when it reads the
    // last character.
    if (*value == '\0') {
        if (!hasDefault || rule.kind == K::Text || rule.kind == K::File) return "";
        return "has no value";
    }
    uint32_t number = 0;
    switch (rule.kind) {
        case K::Port: {
            unsigned short port = 0;
            if (StrICmp(rule.key, "SYSLOGPORT") == 0 && StrICmp(value, "off") == 0) return "";
            if (ParsePortNumber(value, port)) return "";
            return AllDigits(value) ? "is out of range (a port is 1-65535)"
                                    : "is not a port (a number 1-65535)";
        }
        case K::Count:
            if (StrICmp(rule.key, "MAXCLIENTCONNECTIONS") == 0 && StrICmp(value, "auto") == 0)
                return "";
            if (ParseNumber(value, number)) return "";
            return AllDigits(value) ? "is out of range (at most 4294967295)"
                                    : "is not a number (decimal digits)";
        case K::Seconds:
            if (ParseNumber(value, number)) return "";
            return AllDigits(value) ? "is out of range (at most 4294967295 seconds)"
                                    : "is not a number of seconds (decimal digits)";
        case K::Size:
            if (!ParseSizeSetting(value, number)) {
                return "is not a size (bytes, or a number with K or M, at most 4294967295 "
                       "bytes)";
            }
            // Compared after the suffix is applied: "64K" is 65536 and passes, "63K" is 64512 and
            // does not.
            if (StrICmp(rule.key, "MAXMAILSIZE") == 0 && number < kMinMaxMailSize)
                return "is below the smallest message size limit, 65536 bytes";
            normalized = std::to_string(number);
            return "";
        case K::Switch: {
            bool on = false;
            if (!ParseSwitchSetting(value, on)) return "is not Yes, No, On or Off";
            // "MAILAUTH yes" is therefore stored as "On".
            normalized = SwitchWord(rule.key, on);
            return "";
        }
        case K::Folder: {
            const char last = value[std::strlen(value) - 1];
            if (last == '\\' || last == '/') return "";
            return "is not a folder (it must end with \\ or /)";
        }
        case K::File:
            return "";
        case K::AddressList:
            if (StrICmp(rule.key, "LISTENADDRESS") == 0) return ListenAddressProblem(value);
            if (g_networkListCheck != nullptr) {
                std::string bad;
                for (const std::string& entry : g_networkListCheck(value)) {
                    bad += bad.empty() ? "\"" : ", \"";
                    bad += entry + "\"";
                }
                if (!bad.empty()) return "holds " + bad + ", not an address or network";
            }
            return "";
        case K::HostPort: {
            HostAndPort parsed;
            if (ParseHostAndPort(value, 25, parsed)) return "";
            return "is not host[:port] ([ipv6]:port for an IPv6 address)";
        }
        case K::Level:
            // The second test refuses longer texts such as "10".
            if (value[0] >= '0' && value[0] <= '7' && value[1] == '\0') return "";
            return "is not a severity (one digit 0-7)";
        case K::Choice: {
            const char* const* words = ChoiceWords(rule.key);
            std::string listed;
            for (size_t i = 0; words[i] != nullptr; ++i) {
                if (StrICmp(value, words[i]) == 0) return "";
                // Builds the list for the message while searching: nothing before the first word,
                // " or " before the last, a comma between others, as in "is not enforce or
                // record".
                listed += (i == 0                    ? ""
                           : words[i + 1] == nullptr ? " or "
                                                     : ", ") +
                          std::string(words[i]);
            }
            return "is not " + listed;
        }
        case K::Text:
            return "";
    }
    return "";
}
