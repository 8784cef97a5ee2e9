/*
 * Checks how the settings table grows out of the schema's built-in values and the config.txt under
 * a temporary server root. Constructing ServerSettings already loads the file, so a test has to
 * write config.txt first and construct the table afterwards. The tests then compare the table's
 * entries and their order, the line a value came from, and the problem texts for lines that were
 * refused. A refused line normally leaves the built-in value in force, so values and problems are
 * checked together.
 */
#include "server/runtime/server_settings.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server/runtime/setting_schema.h"

#include "fixtures/table_contents.h"
#include "fixtures/temp_device_root.h"

namespace {

// The built-in settings as the schema lists them, in its order and letter case (what the
// postmaster letter shows).
Entries BuiltIns() {
    Entries out;
    for (const SettingRule& rule : SettingSchema()) {
        // A rule without a built-in value gets no entry, not an empty one. That is why SYSLOGPORT
        // reads as null when config.txt does not set it.
        if (rule.builtIn != nullptr) out.emplace_back(rule.key, rule.builtIn);
    }
    return out;
}

// Filled before main runs, so SettingSchema() must be usable during static initialization.
const Entries kDefaults = BuiltIns();

class ServerSettingsTest : public TempServerRoot {};

// The case without a file has to stay first: the loop never deletes config.txt, so after the first
// WriteHost a file exists for the remaining cases.
TEST_F(ServerSettingsTest, DefaultsWithoutUsableConfig) {
    struct Case {
        const char* name;
        const char* config;  // null: no config.txt at all
    } const cases[] = {
        {"missing", nullptr},
        {"empty", ""},
        {"comments and blank lines only", "# SMTPPORT 2525\r\n\r\n  # ME x\r\n \t \r\n"},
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
        // SYSLOGPORT needs no exclusion here, because it has no built-in entry that could move.
        if (entry.first != "SMTPPORT" && entry.first != "ME" && entry.first != "RCPTHOSTS") {
            want.push_back(entry);
        }
    }
    want.insert(want.end(), {{"ME", "mail.example.org"},
                             {"SYSLOGPORT", "5514"},
                             {"SMTPPORT", "2526"},
                             {"RCPTHOSTS", ""}});
    EXPECT_EQ(Contents(settings), want);
    EXPECT_EQ(settings.GetInt("smtpport"), 2526u);
}

// An indented line is a setting like any other, blanks after the value are no part of it,
// and a line that is no KEY VALUE line is named instead of passed over.
TEST_F(ServerSettingsTest, BlanksAroundKeysAndValuesAreDroppedAndUnreadableLinesNamed) {
    WriteHost("tolvane/config.txt",
              "\xEF\xBB\xBF# saved with a byte order mark\r\n"
              "  SMTPPORT 4526\r\n"
              "\tPOP3PORT\t4110 \t\r\n"
              "ME brevlin.test \r\n"
              "SMTPSERVERS=20\r\n"
              "MAXRECIPIENTS 5\x01\r\n"
              "  # an indented comment\r\n"
              "USEAPOPONLY On\r\n"
              "RELAYCLIENTS 127.0.0.1,\t::1\r\n");
    ServerSettings settings;
    EXPECT_STREQ(settings.Get("SMTPPORT"), "4526");
    EXPECT_STREQ(settings.Get("POP3PORT"), "4110");
    EXPECT_STREQ(settings.Get("ME"), "brevlin.test");
    // The unreadable lines leave 50 and 1000, the built-in values, in force. USEAPOPONLY shows the
    // other case: "On" is accepted but stored as "Yes", the word this key uses.
    EXPECT_STREQ(settings.Get("SMTPSERVERS"), "50");
    EXPECT_STREQ(settings.Get("MAXRECIPIENTS"), "1000");
    EXPECT_STREQ(settings.Get("USEAPOPONLY"), "Yes");
    EXPECT_STREQ(settings.Get("RELAYCLIENTS"), "127.0.0.1,\t::1");  // a tab is a blank
    EXPECT_EQ(settings.LineOf("SMTPPORT"), 2u);
    const std::vector<std::string> want = {
        "config.txt line 5: cannot be read: \"SMTPSERVERS=20\" joins key and value with \"=\"; "
        "write SMTPSERVERS 20",
        "config.txt line 6: cannot be read: it holds the control character 0x01",
    };
    EXPECT_EQ(settings.Problems(), want);

    // A zero byte ends what can be read: said, not passed over.
    const char withZero[] = "ME a\nSMTPPORT 25\0 26\nPOP3PORT 1110\n";
    // The length is passed explicitly because a string built from the bare pointer would end at
    // the zero byte. The minus 1 leaves out the terminator that the compiler adds to the literal.
    WriteHost("tolvane/config.txt", std::string(withZero, sizeof withZero - 1));
    ServerSettings cut;
    ASSERT_EQ(cut.Problems().size(), 1u);
    EXPECT_EQ(cut.Problems()[0].rfind("config.txt line 2: cannot be read: it holds a zero byte", 0),
              0u)
        << cut.Problems()[0];
    EXPECT_STREQ(cut.Get("POP3PORT"), "110");
}

// A refused value falls back to the built-in one, or to unset where there is none, as with
// SYSLOGPORT 0. LISTENADDRESS localhost is the exception: it is reported, yet the written text
// stays in force. Sizes may carry a suffix, so 10M is 10 * 1024 * 1024 = 10485760, and 65536 is
// the smallest size accepted.
TEST_F(ServerSettingsTest, ValuesThatAreNotValidKeepTheBuiltInValueAndAreNamed) {
    struct Case {
        const char* line;
        const char* key;
        const char* want;     // the value in force afterwards (null: unset)
        const char* problem;  // a part of the problem text, null: none
    } const cases[] = {
        {"MAXMAILSIZE 1000", "MAXMAILSIZE", "36700160", "below the smallest message size limit"},
        {"MAXMAILSIZE 65535", "MAXMAILSIZE", "36700160",
         "65536 bytes; the built-in value 36700160"},
        {"MAXMAILSIZE lots", "MAXMAILSIZE", "36700160", "MAXMAILSIZE lots is not a size"},
        {"MAXMAILSIZE", "MAXMAILSIZE", "36700160", "has no value"},
        {"MAXMAILSIZE 100000bytes", "MAXMAILSIZE", "36700160", "is not a size"},
        {"maxmailsize 65536", "MAXMAILSIZE", "65536", nullptr},
        {"MAXMAILSIZE 10M", "MAXMAILSIZE", "10485760", nullptr},
        {"MAXMAILSIZE 100k", "MAXMAILSIZE", "102400", nullptr},
        {"SMTPPORT 70000", "SMTPPORT", "25", "config.txt line 2: SMTPPORT 70000 is out of range"},
        {"SMTPPORT 3525x", "SMTPPORT", "25", "is not a port"},
        {"SYSLOGPORT 0", "SYSLOGPORT", nullptr, "the setting stays unset"},
        {"SMTPPROT 2525", "SMTPPROT", nullptr,
         "config.txt line 2: SMTPPROT is not a known setting (did you mean SMTPPORT?)"},
        {"LISTENADDRESS localhost", "LISTENADDRESS", "localhost",
         "\"localhost\", not a numeric IPv4 or IPv6 address; the server cannot listen there"},
        {"HOMEDIR \\tolvane\\mail", "HOMEDIR", "\\tolvane\\local\\", "must end with"},
        {"usesmtpauthplain Yes", "UseSMTPAuthPlain", "Yes", nullptr},
    };
    for (const Case& c : cases) {
        WriteHost("tolvane/config.txt", std::string("# first line\r\n") + c.line + "\r\n");
        ServerSettings settings;
        if (c.want == nullptr) {
            EXPECT_EQ(settings.Get(c.key), nullptr) << c.line;
        } else {
            EXPECT_STREQ(settings.Get(c.key), c.want) << c.line;
        }
        if (c.problem == nullptr) {
            // The message after << is evaluated only when the check fails, so Problems()[0] is not
            // touched while the list is empty.
            EXPECT_TRUE(settings.Problems().empty()) << c.line << ": " << settings.Problems()[0];
            EXPECT_EQ(settings.LineOf(c.key), 2u) << c.line;
        } else {
            // This must be an ASSERT, since the next check indexes the list.
            ASSERT_EQ(settings.Problems().size(), 1u) << c.line;
            EXPECT_NE(settings.Problems()[0].find(c.problem), std::string::npos)
                << settings.Problems()[0];
        }
    }
}

TEST_F(ServerSettingsTest, LinesAreCountedAsWrittenAndAMissingFileIsKnown) {
    {
        // Runs before WriteHost, while the temporary root still has no config.txt.
        ServerSettings settings;
        EXPECT_FALSE(settings.ConfigFound());
    }
    // CR LF, LF, CR alone and blank lines each end one line.
    WriteHost("tolvane/config.txt", "ME a\r\n\r\nPOP3PORT 1110\n\nBAD 1\rSMTPPORT 2525\r\n");
    ServerSettings settings;
    EXPECT_TRUE(settings.ConfigFound());
    EXPECT_EQ(settings.LineOf("me"), 1u);
    EXPECT_EQ(settings.LineOf("POP3PORT"), 3u);
    EXPECT_EQ(settings.LineOf("SMTPPORT"), 6u);
    EXPECT_EQ(settings.LineOf("HOMEDIR"), 0u);
    ASSERT_EQ(settings.Problems().size(), 1u);
    EXPECT_EQ(settings.Problems()[0], "config.txt line 5: BAD is not a known setting");
}

// The constructor has loaded the file once, so LoadConfig() here is the second pass over the same
// lines. It must neither double entries nor change their order, and the refused MAXMAILSIZE must
// fall back to the built-in value again.
TEST_F(ServerSettingsTest, LoadingAgainGivesTheSameTable) {
    WriteHost("tolvane/config.txt", "POP3PORT 1110\nMAXMAILSIZE 10\n");
    ServerSettings settings;
    const Entries first = Contents(settings);
    EXPECT_TRUE(settings.LoadConfig());
    EXPECT_EQ(Contents(settings), first);
    EXPECT_STREQ(settings.Get("MAXMAILSIZE"), "36700160");
}

}  // namespace
