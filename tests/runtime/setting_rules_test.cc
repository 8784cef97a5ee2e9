/*
 * Checks the rules for single settings without any config file. A key is looked up with
 * FindSettingRule, and its rule is passed with a value to SettingValueProblem, which returns an
 * empty text for a valid value and fills in the form to store. A second test covers keys that are
 * not found and the suggestion NearestSettingKey makes for them.
 */
#include "server/runtime/setting_rules.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Many rows sit right at a limit. 64k is 64 * 1024 = 65536, exactly the smallest mail size. 4095M
// is 4095 * 1048576 = 4293918720 and still fits in 32 bits, while 4096M is 4294967296, one more
// than the largest value. Blanks around a number are refused here, so the caller has to strip them
// before it asks.
TEST(SettingRules, ValuesByKind) {
    struct Case {
        const char* key;
        const char* value;
        bool valid;
        const char* normalized;  // null: the value as written
    } const cases[] = {
        {"SMTPPORT", "1", true, nullptr},
        {"SMTPPORT", "65535", true, nullptr},
        {"SMTPPORT", "0", false, nullptr},
        {"SMTPPORT", "65536", false, nullptr},
        {"SMTPPORT", "70000", false, nullptr},
        {"SMTPPORT", "3525x", false, nullptr},
        {"SMTPPORT", " 25", false, nullptr},
        {"SMTPPORT", "25 ", false, nullptr},
        {"SMTPPORT", "", false, nullptr},
        {"SMTPSPORT", "", true, nullptr},  // no built-in value: empty is unset
        {"SMTPSERVERS", "0", true, nullptr},
        {"SMTPSERVERS", "four", false, nullptr},
        {"MAXRECIPIENTS", "4294967295", true, nullptr},
        {"MAXRECIPIENTS", "4294967296", false, nullptr},
        {"MAXRECIPIENTS", "-1", false, nullptr},
        {"MAXCLIENTCONNECTIONS", "auto", true, nullptr},
        {"MAXCLIENTCONNECTIONS", "AUTO", true, nullptr},
        {"SMTPSERVERS", "auto", false, nullptr},
        {"CLEANUPTIMER", "1800", true, nullptr},
        {"CLEANUPTIMER", "30m", false, nullptr},
        {"MAXMAILSIZE", "65536", true, nullptr},
        {"MAXMAILSIZE", "65535", false, nullptr},
        {"MAXMAILSIZE", "10M", true, "10485760"},
        {"MAXMAILSIZE", "64k", true, "65536"},
        {"MAXMAILSIZE", "4095M", true, "4293918720"},
        {"MAXMAILSIZE", "4096M", false, nullptr},
        {"MAXMAILSIZE", "10MB", false, nullptr},
        {"MAXMAILSIZE", "M", false, nullptr},
        {"MAXMAILSIZE", "1.5M", false, nullptr},
        {"STRAGEWATERMARK", "0", true, nullptr},
        // Every switch takes Yes/No and On/Off in any case, stored in the key's own words.
        {"POPBEFORESMTP", "off", true, "Off"},
        {"POPBEFORESMTP", "No", true, "Off"},
        {"POPBEFORESMTP", "YES", true, "On"},
        {"USEAPOPONLY", "yes", true, "Yes"},
        {"USEAPOPONLY", "On", true, "Yes"},
        {"UseSMTPAuthPlain", "oFF", true, "No"},
        {"RELAYTLS", "off", true, "No"},
        {"TLSREQUIREDFORPLAIN", "true", false, nullptr},
        {"HOMEDIR", "/var/mail/", true, nullptr},
        {"HOMEDIR", "\\tolvane\\local", false, nullptr},
        {"PASSWDFILE", "users.txt", true, nullptr},
        {"LISTENADDRESS", "127.0.0.1, [::1], ::", true, nullptr},
        {"LISTENADDRESS", "localhost", false, nullptr},
        {"LISTENADDRESS", "127.0.0.1, 10.0.0.300", false, nullptr},
        {"RELAYHOST", "smtp.example.org:587", true, nullptr},
        {"RELAYHOST", "[2001:db8::1]:25", true, nullptr},
        {"RELAYHOST", "smtp.example.org:0", false, nullptr},
        {"DNSSERVER", "127.0.0.1:5353", true, nullptr},
        {"DNSSERVER", "::1", false, nullptr},
        {"REMOTESMTPPORT", "2525", true, nullptr},
        {"ME", "", true, nullptr},
        {"RELAYPASSWORD", "any text at all", true, nullptr},
        {"MAILAUTH", "off", true, "Off"},
        {"MAILAUTH", "No", true, "Off"},
        {"MAILAUTH", "Yes", true, "On"},
        {"DMARCPOLICY", "Record", true, nullptr},
        {"DMARCPOLICY", "reject", false, nullptr},
        {"SPFPOLICY", "reject-fail", true, nullptr},
        {"SPFPOLICY", "enforce", false, nullptr},
        {"DNSTIMEOUT", "5s", false, nullptr},
        {"SYSLOGLEVEL", "0", true, nullptr},
        {"SYSLOGLEVEL", "6", true, nullptr},
        {"SYSLOGLEVEL", "7", true, nullptr},
        {"SYSLOGLEVEL", "8", false, nullptr},
        {"SYSLOGLEVEL", "06", false, nullptr},
        {"SYSLOGLEVEL", "info", false, nullptr},
        {"SYSLOGPORT", "Off", true, nullptr},
        {"SYSLOGPORT", "0", false, nullptr},
        {"SMTPPORT", "off", false, nullptr},
    };
    for (const Case& c : cases) {
        const SettingRule* rule = FindSettingRule(c.key);
        // The rule is dereferenced below, so a key missing from the schema must end the test here.
        ASSERT_NE(rule, nullptr) << c.key;
        // Tells the check whether a built-in value exists, which decides what an empty value
        // means: SMTPPORT "" is refused, while SMTPSPORT "" is valid and means unset. The list is
        // kept by hand, so a new row with an empty value for a key without a built-in value may
        // need its key added here.
        const bool hasDefault =
            std::string(c.key) != "SMTPSPORT" && std::string(c.key) != "LISTENADDRESS" &&
            std::string(c.key).rfind("RELAY", 0) != 0 && std::string(c.key) != "DNSSERVER" &&
            std::string(c.key) != "REMOTESMTPPORT";
        std::string normalized;
        const std::string problem = SettingValueProblem(*rule, c.value, hasDefault, normalized);
        EXPECT_EQ(problem.empty(), c.valid) << c.key << " " << c.value << ": " << problem;
        if (c.valid) {
            // The normalized text is filled in even when nothing changes, so a caller can store it
            // without comparing. For refused values its content is not checked, and nothing should
            // depend on it.
            EXPECT_EQ(normalized, c.normalized ? c.normalized : c.value) << c.value;
        }
    }
}

// Lookup ignores case but does not correct spelling; suggestions come from a separate call. The
// slips covered are two swapped letters (SMTPPROT), one wrong letter (maxmailsise) and one letter
// too many (RELAYHOSTS). A key that resembles none gives an empty text instead of a far-fetched
// suggestion.
TEST(SettingRules, KeysIgnoreCaseAndSlipsFindTheirKey) {
    ASSERT_NE(FindSettingRule("usesmtpauthcrammd5"), nullptr);
    // The rule carries the schema's spelling, not the caller's.
    EXPECT_STREQ(FindSettingRule("usesmtpauthcrammd5")->key, "UseSMTPAuthCramMD5");
    EXPECT_NE(FindSettingRule("SMTPDATABLOCKTIMEOUT"), nullptr);  // stored, not read: known
    EXPECT_EQ(FindSettingRule("SMTPPROT"), nullptr);
    EXPECT_EQ(NearestSettingKey("SMTPPROT"), "SMTPPORT");
    EXPECT_EQ(NearestSettingKey("maxmailsise"), "MAXMAILSIZE");
    EXPECT_EQ(NearestSettingKey("RELAYHOSTS"), "RELAYHOST");
    EXPECT_EQ(NearestSettingKey("XYZZY"), "");
}

}  // namespace
