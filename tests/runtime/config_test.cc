/*
 * Checks how a table of setting texts becomes a Config, and how a published Config stays in use
 * while a newer one replaces it. The field tests fill a table from the schema's built-in values,
 * change some keys and hand it to MakeConfig. The schema is also the measure for the keys
 * MakeConfig reads and for the settings tables in the README, which are parsed here. The snapshot
 * test publishes tables for the whole process, so it must put fresh ones in place before it ends.
 */
#include "server/runtime/config.h"

#include <cctype>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/key_value_file.h"

#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"
#include "server/runtime/setting_schema.h"

namespace {

// The built-in values alone, without reading any config.txt.
std::unique_ptr<KeyValueFile> BuiltInTable() {
    // A rule without a built-in value gets no entry at all, which leaves MakeConfig to use the
    // rule's fallback or treat the setting as unset.
    auto table = std::make_unique<KeyValueFile>();
    for (const SettingRule& rule : SettingSchema()) {
        if (rule.builtIn != nullptr) table->Set(rule.key, rule.builtIn);
    }
    return table;
}

TEST(Config, IsMadeFromEveryKeySomeProgramReadsAndNoOther) {
    std::vector<const char*> read;
    // The second argument collects the keys that MakeConfig asks for. They are compared as text in
    // sets, so a key read twice counts once.
    MakeConfig(*BuiltInTable(), &read);
    const std::set<std::string> got(read.begin(), read.end());
    std::set<std::string> want;
    for (const SettingRule& rule : SettingSchema()) {
        // A rule with no readers is in the schema but must not be read into the Config.
        if (rule.readers != 0) want.insert(rule.key);
    }
    EXPECT_EQ(got, want);
}

TEST(Config, SchemaKeysAreUniqueAndDefaultsAreValuesOfTheirKind) {
    std::set<std::string> seen;
    for (const SettingRule& rule : SettingSchema()) {
        std::string upper = rule.key;
        // Keys are compared in upper case, so "Me" and "ME" would count as a duplicate. The cast
        // is needed because toupper is undefined for negative char values.
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_TRUE(seen.insert(upper).second) << rule.key;
        // A rule may have a built-in value or a fallback, or neither, but not both.
        EXPECT_FALSE(rule.builtIn != nullptr && rule.fallback != nullptr) << rule.key;
        EXPECT_LE(rule.least, rule.most) << rule.key;
        EXPECT_NE(std::string(rule.doc), "") << rule.key;
    }
}

// What each field is without config.txt, and with values that need the schema's care.
TEST(Config, FieldsFromBuiltInAndGivenValues) {
    std::shared_ptr<const Config> builtIn = MakeConfig(*BuiltInTable());
    EXPECT_EQ(builtIn->homeDir, "\\tolvane\\local\\");
    EXPECT_EQ(builtIn->me, "localhost");
    EXPECT_EQ(builtIn->smtpdTimeout.count(), 120u);
    EXPECT_EQ(builtIn->smtpNoMailLimit.count(), 300u);  // no built-in value: the fallback
    EXPECT_EQ(builtIn->maxMailSize, 36700160u);
    EXPECT_EQ(builtIn->smtpPort, 25);
    EXPECT_EQ(builtIn->smtpsPort, 0);                         // unset: no such listener
    EXPECT_FALSE(builtIn->maxClientConnections.has_value());  // auto
    EXPECT_TRUE(builtIn->authCramMd5);
    EXPECT_FALSE(builtIn->authPlain);
    EXPECT_TRUE(builtIn->popBeforeSmtp);
    EXPECT_EQ(builtIn->relayClients, "127.0.0.0/8, ::1");
    EXPECT_FALSE(builtIn->tlsRequiredForPlain.has_value());
    EXPECT_TRUE(builtIn->mailAuth);
    EXPECT_TRUE(builtIn->dmarcEnforce);
    EXPECT_FALSE(builtIn->spfRejectFail);
    EXPECT_FALSE(builtIn->headerFromUnsigned);
    EXPECT_EQ(builtIn->authFailRate, 30u);
    EXPECT_EQ(builtIn->dnsTimeout.count(), 5u);
    EXPECT_FALSE(builtIn->syslogPort.has_value());
    EXPECT_EQ(builtIn->syslogLevel, 7u);
    EXPECT_EQ(builtIn->listenAddresses, (std::vector<std::string>{"0.0.0.0", "::"}));
    // The flag tells the default list apart from the same addresses written out by an
    // administrator.
    EXPECT_FALSE(builtIn->listenAddressGiven);
    EXPECT_FALSE(builtIn->sendmailTrustedUsers.has_value());
    EXPECT_FALSE(builtIn->relayHost.has_value());
    EXPECT_TRUE(builtIn->relayTls);
    EXPECT_EQ(builtIn->remoteSmtpPort, 25);
    EXPECT_EQ(builtIn->remoteConcurrency, 40u);
    EXPECT_EQ(builtIn->remoteMessagesPerConnection, 100u);

    auto table = BuiltInTable();
    // Each entry replaces the built-in value of its key, if there is one. The map sorts the keys,
    // so the order written here has no effect.
    for (const auto& [key, value] : std::map<std::string, std::string>{
             {"RELAYCLIENTS", ""},                  // given empty: nobody, not the loopback default
             {"SMTPNOMAILLIMIT", ""},               // given empty: unset, so the fallback
             {"BADMAILFROM", ""},                   // a file given empty names no file
             {"MAXCLIENTCONNECTIONS", "0"},         // no limit, which is not auto
             {"REMOTECONCURRENCY", "1000"},         // taken as the most, 500
             {"REMOTEMESSAGESPERCONNECTION", "0"},  // taken as the least, 1
             {"DNSTIMEOUT", "0"},
             {"SYSLOGPORT", "OFF"},
             {"RELAYHOST", "[::1]:2525"},
             {"DNSSERVER", "127.0.0.1"},
             {"LISTENADDRESS", "127.0.0.1, [::1]"},
             {"DMARCPOLICY", "RECORD"},
             {"HEADERFROMPOLICY", "Unsigned"},
             {"TLSREQUIREDFORPLAIN", "No"},
             {"SENDMAILTRUSTEDUSERS", ""},  // given empty: unset
         }) {
        table->Set(key.c_str(), value.c_str());
    }
    std::shared_ptr<const Config> given = MakeConfig(*table);
    EXPECT_EQ(given->relayClients, "");
    EXPECT_EQ(given->smtpNoMailLimit.count(), 300u);
    EXPECT_EQ(given->badMailFrom, "");
    // Comparing the optional itself with 0 fails when it is empty, so this tells "no limit" from
    // auto. The checks of syslogPort and tlsRequiredForPlain below work the same way.
    EXPECT_EQ(given->maxClientConnections, 0u);
    EXPECT_EQ(given->remoteConcurrency, 500u);
    EXPECT_EQ(given->remoteMessagesPerConnection, 1u);
    // The 0 given is raised to the least allowed value, 1, rather than replaced by the default of
    // 5.
    EXPECT_EQ(given->dnsTimeout.count(), 1u);
    EXPECT_EQ(given->syslogPort, 0);
    ASSERT_TRUE(given->relayHost.has_value());
    // The brackets keep the colons of an IPv6 address apart from the port: "[::1]:2525" gives host
    // "::1" and port 2525.
    EXPECT_EQ(given->relayHost->host, "::1");
    EXPECT_EQ(given->relayHost->port, 2525);
    ASSERT_TRUE(given->dnsServer.has_value());
    // No port was given, so the standard DNS port is filled in.
    EXPECT_EQ(given->dnsServer->port, 53);
    EXPECT_EQ(given->listenAddresses, (std::vector<std::string>{"127.0.0.1", "::1"}));
    EXPECT_TRUE(given->listenAddressGiven);
    EXPECT_FALSE(given->dmarcEnforce);
    // Given as "Unsigned", so the case of a keyword does not matter; the "No" below shows the
    // same.
    EXPECT_TRUE(given->headerFromUnsigned);
    EXPECT_EQ(given->tlsRequiredForPlain, false);
    EXPECT_FALSE(given->sendmailTrustedUsers.has_value());
}

// A conversation holds the Config it started with; a reload is seen by the next one.
TEST(Config, SnapshotKeepsItsConfigAcrossAPublish) {
    auto first = std::make_unique<ServerSettings>();
    first->Set("ME", "first.example");
    PublishTables(std::move(first), nullptr);
    // Holding this pointer keeps the first Config alive, so its address cannot be reused and the
    // pointer comparisons below are sound.
    std::shared_ptr<const Config> held = ConfigSnapshot();
    {
        // Must be made before the second publish: until the scope ends, this thread goes on seeing
        // the tables that were current here.
        TablesSnapshot conversation;
        auto second = std::make_unique<ServerSettings>();
        second->Set("ME", "second.example");
        PublishTables(std::move(second), nullptr);
        EXPECT_EQ(CurrentConfig().me, "first.example");
        EXPECT_EQ(ConfigSnapshot().get(), held.get());
    }
    EXPECT_EQ(held->me, "first.example");
    EXPECT_EQ(CurrentConfig().me, "second.example");
    EXPECT_NE(ConfigSnapshot().get(), held.get());
    // Leaves fresh tables behind, so that later tests in the same process do not see
    // second.example.
    PublishTables(std::make_unique<ServerSettings>(), std::make_unique<KeyValueFile>());
}

// The README documents every setting in tables whose first column is "key": together they
// name each schema key once and no other, and the defaults column agrees with the schema.
TEST(Config, ReadmeTablesNameEverySchemaKey) {
    std::ifstream in(std::string(BREVLIN_SOURCE_DIR) + "/README.md");
    ASSERT_TRUE(in) << "README.md not found";
    std::map<std::string, std::string> documented;  // key -> default column ("" without one)
    std::string line;
    bool inKeyTable = false;
    bool hasDefault = false;
    // Splits a table row into cells, starting after the leading bar. A cell is stored only when
    // its closing bar is met, and "\|" stands for a bar inside a cell: "| a\|b | c |" gives " a|b
    // " and " c ".
    auto cells = [](const std::string& row) {
        std::vector<std::string> out;
        std::string cell;
        for (size_t i = 1; i < row.size(); ++i) {
            if (row[i] == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
                cell += '|';
                ++i;
            } else if (row[i] == '|') {
                out.push_back(cell);
                cell.clear();
            } else {
                cell += row[i];
            }
        }
        return out;
    };
    auto trim = [](std::string text) {
        const size_t first = text.find_first_not_of(' ');
        const size_t last = text.find_last_not_of(' ');
        return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    };
    while (std::getline(in, line)) {
        // Any line that is not a table row ends the table, so the next table needs its own "key"
        // header to be read.
        if (line.rfind("|", 0) != 0) {
            inKeyTable = false;
            continue;
        }
        const std::vector<std::string> row = cells(line);
        if (row.empty()) continue;
        if (trim(row[0]) == "key") {
            inKeyTable = true;
            hasDefault = row.size() > 1 && trim(row[1]) == "default";
            continue;
        }
        if (!inKeyTable || line.rfind("|---", 0) == 0) continue;
        // "`A` / `B`" with defaults "1 / 2"; "`RELAYHOST host[:port]`": the key is the first word.
        std::vector<std::string> keys;
        std::stringstream names(row[0]);
        std::string part;
        // Reads in pairs, first the text before a backtick, then the name up to the closing one.
        // For " `A` / `B` " the names are A and B; the blank left at the end has no partner, and
        // the loop stops.
        while (std::getline(names, part, '`')) {
            if (!std::getline(names, part, '`')) break;
            keys.push_back(part.substr(0, part.find(' ')));
        }
        std::vector<std::string> defaults;
        if (hasDefault) {
            std::string text = row[1];
            size_t at = 0;
            while (true) {
                const size_t slash = text.find(" / ", at);
                // On the last part slash is npos, and substr then takes everything up to the end.
                // " 1 / 2 " gives "1" and then "2".
                defaults.push_back(trim(text.substr(at, slash - at)));
                if (slash == std::string::npos) break;
                at = slash + 3;
            }
        }
        for (size_t i = 0; i < keys.size(); ++i) {
            std::string value;
            // A key without a default of its own keeps an empty value, which the comparison below
            // skips. Otherwise a note in parentheses is cut off, so "120 (seconds)" becomes "120".
            if (i < defaults.size()) {
                value = defaults[i].substr(0, defaults[i].find(" ("));
                std::erase(value, '`');
            }
            EXPECT_TRUE(documented.emplace(keys[i], value).second) << keys[i] << " twice";
        }
    }
    for (const SettingRule& rule : SettingSchema()) {
        const auto found = documented.find(rule.key);
        if (found == documented.end()) {
            ADD_FAILURE() << rule.key << " is not in the README's settings tables";
            continue;
        }
        const char* value = DefaultValue(rule);
        if (!found->second.empty()) {
            // A setting without any default must be shown as a dash in the README.
            EXPECT_EQ(found->second, value != nullptr ? value : "—") << rule.key;
        }
        // Matched keys are removed, so whatever remains after the loop is a name the schema does
        // not know.
        documented.erase(found);
    }
    for (const auto& [key, value] : documented) {
        ADD_FAILURE() << key << " is in the README's settings tables but is no setting";
    }
}

}  // namespace
