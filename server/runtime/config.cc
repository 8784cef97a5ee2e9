/*
 * Builds a Config in one pass over a settings table. MakeConfig creates the Config first, then a
 * Binder that fills its fields one after another. Each read finds the key's schema rule, picks the
 * table's text or a default and parses it. Text that cannot be parsed does not stop the pass: the
 * key's name goes into the new Config's own unreadableKeys, which Config::Unreadable searches
 * later.
 */
#include "server/runtime/config.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "common/key_value_table.h"
#include "common/string_routines.h"

#include "server/runtime/listen_addresses.h"
#include "server/runtime/setting_rules.h"

namespace {

// Reads each key once, by its schema rule, into a typed value.
class Binder {
  public:
    // Keeps references only, so the table and the list of unreadable keys must outlive the Binder.
    Binder(const KeyValueTable& table, std::vector<const char*>* keysRead,
           std::vector<std::string>& unreadable)
        : table_(table), keysRead_(keysRead), unreadable_(unreadable) {}

    // The text in force for `key`: the table's, else the schema's default (null when being
    // unset means something of its own). A key with a built-in value keeps an empty text
    // (an empty file name names no file); an empty address list is a list of none; any
    // other key given empty is unset.
    const char* Text(const char* key) {
        const SettingRule& rule = Rule(key);
        const char* value = table_.Get(rule.key);
        if (value == nullptr) return DefaultValue(rule);
        // An empty text passes through for a key with a built-in value or an address list;
        // otherwise the rule's fallback replaces it, which may be null, so callers must cope with
        // a null result.
        if (*value == '\0' && rule.builtIn == nullptr && rule.kind != SettingKind::AddressList) {
            return rule.fallback;
        }
        return value;
    }

    // Turns a null text into "", so unset and empty look alike here; OptionalString keeps them
    // apart.
    std::string String(const char* key) {
        const char* value = Text(key);
        return value != nullptr ? value : "";
    }

    std::optional<std::string> OptionalString(const char* key) {
        const char* value = Text(key);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    }

    // A count, size or number of seconds, taken into the key's range; unreadable: the default.
    uint32_t Number(const char* key) {
        const SettingRule& rule = Rule(key);
        uint32_t number = 0;
        // A parse failure also covers an unset key, which Unreadable leaves out of its list. The
        // default is then parsed in place of the text, and 0 stands in if that fails too.
        if (!ParseSizeSetting(Text(key), number)) {
            Unreadable(rule);
            if (!ParseSizeSetting(DefaultValue(rule), number)) number = 0;
        }
        // Out-of-range numbers are moved to the nearest bound, not refused: with a range of 1 to
        // 500, 0 becomes 1 and 900 becomes 500.
        return std::clamp(number, rule.least, rule.most);
    }

    Config::Seconds Duration(const char* key) { return Config::Seconds(Number(key)); }

    std::optional<uint32_t> OptionalNumber(const char* key) {
        const SettingRule& rule = Rule(key);
        uint32_t number = 0;
        const char* text = Text(key);
        // The null test must come first because AllDigits dereferences its argument. Only plain
        // digits count as a number here; any other text gives no value, which leaves the choice to
        // the reader of the field.
        if (text == nullptr || !AllDigits(text) || !ParseSizeSetting(text, number)) {
            return std::nullopt;
        }
        return std::clamp(number, rule.least, rule.most);
    }

    std::optional<bool> OptionalSwitch(const char* key) {
        bool on = false;
        if (ParseSwitchSetting(Text(key), on)) return on;
        Unreadable(Rule(key));
        return std::nullopt;
    }

    // Builds on OptionalSwitch, which has already listed a malformed text, and only adds the
    // schema default for callers that need a definite answer.
    bool Switch(const char* key) {
        const std::optional<bool> on = OptionalSwitch(key);
        if (on) return *on;
        bool fallback = false;
        ParseSwitchSetting(DefaultValue(Rule(key)), fallback);
        return fallback;
    }

    // A port; 0 when unset or unreadable.
    unsigned short Port(const char* key) {
        unsigned short port = 0;
        // ParsePortNumber refuses 0 and anything above 65535, so "0" or "70000" in the table is
        // listed as unreadable and the schema's default port is tried next.
        if (ParsePortNumber(Text(key), port)) return port;
        Unreadable(Rule(key));
        if (ParsePortNumber(DefaultValue(Rule(key)), port)) return port;
        return 0;
    }

    std::optional<HostAndPort> HostPort(const char* key, unsigned short defaultPort) {
        const char* text = Text(key);
        HostAndPort parsed;
        if (text == nullptr) return std::nullopt;
        // Malformed text is listed and gives no value, with no second try on a default; an unset
        // key gives no value without being listed.
        if (!ParseHostAndPort(text, defaultPort, parsed)) {
            Unreadable(Rule(key));
            return std::nullopt;
        }
        return parsed;
    }

    // Whether the key's text equals `word` (letter case ignored).
    bool Is(const char* key, const char* word) {
        // A word that matches nothing is not reported, it merely compares unequal, so the caller's
        // choice of word decides what a misspelling means.
        const char* text = Text(key);
        return text != nullptr && StrICmp(text, word) == 0;
    }

  private:
    // A text that is there (not unset) but not a value of the key's kind.
    void Unreadable(const SettingRule& rule) {
        // Looks at the table itself, not at Text, so that a failing default is never blamed on the
        // settings. The search below keeps a key that is read twice from being listed twice.
        const char* value = table_.Get(rule.key);
        if (value == nullptr || *value == '\0') return;
        if (std::find(unreadable_.begin(), unreadable_.end(), rule.key) == unreadable_.end()) {
            unreadable_.emplace_back(rule.key);
        }
    }

    const SettingRule& Rule(const char* key) {
        const SettingRule* rule = FindSettingRule(key);
        // Each key passed in must exist in the schema: the assert is gone when NDEBUG is defined,
        // and the pointer is dereferenced right after.
        assert(rule != nullptr && "a Config field without a schema key");
        // Records the schema's spelling of the key. One read may come through here more than once
        // (Number calls Rule, then Text calls it again), so the list can hold repeats.
        if (keysRead_ != nullptr) keysRead_->push_back(rule->key);
        return *rule;
    }

    static bool AllDigits(const char* text) {
        if (*text == '\0') return false;
        return std::strspn(text, "0123456789") == std::strlen(text);
    }

    const KeyValueTable& table_;
    std::vector<const char*>* keysRead_;
    std::vector<std::string>& unreadable_;
};

}  // namespace

std::shared_ptr<const Config> MakeConfig(const KeyValueTable& settings,
                                         std::vector<const char*>* keysRead) {
    auto c = std::make_shared<Config>();
    Binder in(settings, keysRead, c->unreadableKeys);

    c->homeDir = in.String("HOMEDIR");
    c->tmpDir = in.String("TMPDIR");
    c->queueDir = in.String("QUEUEDIR");
    c->popAuthDir = in.String("POPAUTHDIR");
    c->rcptHosts = in.String("RCPTHOSTS");
    c->badMailFrom = in.String("BADMAILFROM");
    c->passwdFile = in.String("PASSWDFILE");
    c->senderAddresses = in.String("SENDERADDRESSES");
    c->dkimKeys = in.String("DKIMKEYS");
    c->tlsCertFile = in.String("TLSCERTFILE");
    c->tlsKeyFile = in.String("TLSKEYFILE");
    c->relayCaFile = in.String("RELAYCAFILE");
    c->me = in.String("ME");

    c->cleanupTimer = in.Duration("CLEANUPTIMER");
    c->sendmailRoundTimer = in.Duration("SENDMAILROUNDTIMER");
    c->queueLifetime = in.Duration("QUEUELIFETIME");
    c->popAuthTimeout = in.Duration("POPAUTHTIMEOUT");
    c->dnsQueryTimeout = in.Duration("DNSQUERYTIMEOUT");
    c->smtpdTimeout = in.Duration("SMTPDTIMEOUT");
    c->smtpSessionLimit = in.Duration("SMTPSESSIONLIMIT");
    c->smtpNoMailLimit = in.Duration("SMTPNOMAILLIMIT");
    c->pop3SessionLimit = in.Duration("POP3SESSIONLIMIT");
    c->authFailWindow = in.Duration("AUTHFAILWINDOW");
    c->dnsTimeout = in.Duration("DNSTIMEOUT");
    c->retryInterval = in.Duration("RETRYINTERVAL");
    c->remoteSmtpTimeout = in.Duration("REMOTESMTPTIMEOUT");

    c->smtpPort = in.Port("SMTPPORT");
    c->pop3Port = in.Port("POP3PORT");
    c->smtpsPort = in.Port("SMTPSPORT");
    c->pop3sPort = in.Port("POP3SPORT");
    c->submissionPort = in.Port("SUBMISSIONPORT");
    c->smtpServers = in.Number("SMTPSERVERS");
    c->pop3Servers = in.Number("POP3SERVERS");
    const char* listen = in.Text("LISTENADDRESS");
    c->listenAddresses = SplitListenAddresses(listen);
    // True only if something other than separators is there: for " , " the span covers all three
    // characters and ends on the terminator, giving false.
    c->listenAddressGiven = listen != nullptr && listen[std::strspn(listen, " \t,")] != '\0';
    c->maxClientConnections = in.OptionalNumber("MAXCLIENTCONNECTIONS");

    c->maxMailSize = in.Number("MAXMAILSIZE");
    c->storageWatermark = in.Number("STRAGEWATERMARK");
    c->memoryWatermark = in.Number("MEMORYWATERMARK");
    c->maxRecipients = in.Number("MAXRECIPIENTS");
    c->authPlain = in.Switch("UseSMTPAuthPlain");
    c->authLogin = in.Switch("UseSMTPAuthLogin");
    c->authCramMd5 = in.Switch("UseSMTPAuthCramMD5");
    c->popBeforeSmtp = in.Switch("POPBEFORESMTP");
    c->relayClients = in.String("RELAYCLIENTS");
    c->headerFromUnsigned = in.Is("HEADERFROMPOLICY", "unsigned");
    c->tlsRequiredForPlain = in.OptionalSwitch("TLSREQUIREDFORPLAIN");
    c->mailAuth = in.Switch("MAILAUTH");
    // Negated, so any text other than "record" enforces, while the SPF line below needs its exact
    // word to reject.
    c->dmarcEnforce = !in.Is("DMARCPOLICY", "record");
    c->spfRejectFail = in.Is("SPFPOLICY", "reject-fail");

    c->useApopOnly = in.Switch("USEAPOPONLY");
    c->authFailLimit = in.Number("AUTHFAILLIMIT");
    c->authFailRate = in.Number("AUTHFAILRATE");

    // "off" is tested before Port, which would list it as unreadable. Since Port's parser never
    // yields 0, that value is free to mean off; when no port can be read the field stays unset.
    if (in.Is("SYSLOGPORT", "off")) {
        c->syslogPort = 0;
    } else if (in.Text("SYSLOGPORT") != nullptr) {
        if (const unsigned short port = in.Port("SYSLOGPORT"); port != 0) c->syslogPort = port;
    }
    c->syslogLevel = in.Number("SYSLOGLEVEL");

    c->sendmailTrustedUsers = in.OptionalString("SENDMAILTRUSTEDUSERS");
    c->dnsServer = in.HostPort("DNSSERVER", 53);

    c->relayHost = in.HostPort("RELAYHOST", 25);
    c->relayUser = in.String("RELAYUSER");
    c->relayPassword = in.String("RELAYPASSWORD");
    c->relayTls = in.Switch("RELAYTLS");
    c->relayImplicitTls = in.OptionalSwitch("RELAYIMPLICITTLS");
    c->remoteSmtpPort = in.Port("REMOTESMTPPORT");
    c->remoteConcurrency = in.Number("REMOTECONCURRENCY");
    c->remoteHostConcurrency = in.Number("REMOTEHOSTCONCURRENCY");
    c->remoteMessagesPerConnection = in.Number("REMOTEMESSAGESPERCONNECTION");
    return c;
}

// Compares without regard to letter case, so callers need not match the schema's spelling.
bool Config::Unreadable(const char* key) const {
    for (const std::string& name : unreadableKeys) {
        if (StrICmp(name.c_str(), key) == 0) return true;
    }
    return false;
}
