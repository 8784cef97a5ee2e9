#include "server/runtime/server_settings.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/table_contents.h"
#include "fixtures/temp_device_root.h"

namespace {

// The built-in settings, in the order and letter case the postmaster letter shows them.
const Entries kDefaults = {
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

class ServerSettingsTest : public TempServerRoot {};

TEST_F(ServerSettingsTest, DefaultsWithoutUsableConfig) {
    struct Case {
        const char* name;
        const char* config;  // null: no config.txt at all
    } const cases[] = {
        {"missing", nullptr},
        {"empty", ""},
        {"comments and blank lines only", "# SMTPPORT 2525\r\n\r\n SMTPPORT 2526\r\n\tME x\r\n"},
    };
    for (const Case& c : cases) {
        if (c.config != nullptr) WriteHost("tolvane/config.txt", c.config);
        ServerSettings settings;
        EXPECT_EQ(Contents(settings), kDefaults) << c.name;
        EXPECT_EQ(settings.Get("SYSLOGPORT"), nullptr) << c.name;
    }
}

TEST_F(ServerSettingsTest, ConfigOverridesMoveToTheEndInFileOrder) {
    WriteHost("tolvane/config.txt",
              "smtpport 2525\n"
              "ME mail.example.org  \n"
              "SYSLOGPORT 5514\n"
              "SMTPPORT 2526\n"
              "RCPTHOSTS\n");
    ServerSettings settings;

    Entries want;
    for (const auto& entry : kDefaults) {
        if (entry.first != "SMTPPORT" && entry.first != "ME" && entry.first != "RCPTHOSTS") {
            want.push_back(entry);
        }
    }
    want.insert(want.end(), {{"ME", "mail.example.org  "},
                             {"SYSLOGPORT", "5514"},
                             {"SMTPPORT", "2526"},
                             {"RCPTHOSTS", ""}});
    EXPECT_EQ(Contents(settings), want);
    EXPECT_EQ(settings.GetInt("smtpport"), 2526u);
}

TEST_F(ServerSettingsTest, MaxMailSizeHasAFloor) {
    struct Case {
        const char* line;
        const char* want;
    } const cases[] = {
        {"MAXMAILSIZE 1000", "65536"},
        {"MAXMAILSIZE 65535", "65536"},
        {"MAXMAILSIZE lots", "65536"},
        {"MAXMAILSIZE", "65536"},
        {"MAXMAILSIZE 0", "65536"},
        {"maxmailsize 65536", "65536"},
        {"MAXMAILSIZE 2048000", "2048000"},
        {"MAXMAILSIZE 100000bytes", "100000bytes"},  // kept as given; reads as 100000
    };
    for (const Case& c : cases) {
        WriteHost("tolvane/config.txt", std::string(c.line) + "\r\n");
        ServerSettings settings;
        EXPECT_STREQ(settings.Get("MAXMAILSIZE"), c.want) << c.line;
        EXPECT_GE(settings.GetInt("MAXMAILSIZE"), 65536u) << c.line;
    }
}

TEST_F(ServerSettingsTest, LoadingAgainGivesTheSameTable) {
    WriteHost("tolvane/config.txt", "POP3PORT 1110\nMAXMAILSIZE 10\n");
    ServerSettings settings;
    const Entries first = Contents(settings);
    EXPECT_TRUE(settings.LoadConfig());
    EXPECT_EQ(Contents(settings), first);
    EXPECT_STREQ(settings.Get("MAXMAILSIZE"), "65536");
}

}  // namespace
