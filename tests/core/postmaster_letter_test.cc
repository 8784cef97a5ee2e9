/*
 * Checks the letter that SendPostmasterLetter writes about the process-wide settings, the storage
 * and memory figures and the accepted domains, by reading it back from a mailbox under a test
 * server root. The letter numbers the settings in table order, so the fixture refills that shared
 * table from the schema before each test, and a member object puts the earlier settings back
 * afterwards. Helpers fetch the one file in a mailbox, split it into lines and parse the parts
 * that vary, such as dates and memory. The tests then change the tables or the postmaster mailbox
 * before sending and look at numbering, alias delivery and what a failure leaves behind.
 */
#include "server/core/postmaster_letter.h"

#include <cctype>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/key_value_file.h"

#include "server/log/syslog_client.h"
#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"
#include "server/runtime/setting_schema.h"

#include "fixtures/changed_setting.h"
#include "fixtures/device_root_fixture.h"

namespace {

// The letter of a fresh start with the built-in settings and no accepted domains, line by
// line. <DATE> stands for a date-time text, <MEMORY> for the available memory in KB.
const char* const kFreshLetter[] = {
    "Return-Path: <>",
    "Date: <DATE>",
    "From: MAILER-DAEMON@localhost",
    "To: Postmaster",
    "Subject: good morning.",
    "",
    "<DATE>",
    "",
    "Dear postmaster,",
    "",
    "Good morning.",
    "I am brevlin the MAILER-DAEMON.",
    "",
    "Now I'll give you my current config value.",
    "If all characters are capital letters, It might be default value.",
    "Please check it.",
    "",
    "Yours truly,",
    "",
    "Brevlin MAILER-DAEMON@localhost (build at Sep 11 2005)",
    "",
    "CONFIG STATUS--------------------------",
    " 00:HOMEDIR: \\tolvane\\local\\",
    " 01:TMPDIR: \\tolvane\\tmp\\",
    " 02:QUEUEDIR: \\tolvane\\queue\\",
    " 03:POPAUTHDIR: \\tolvane\\popauth\\",
    " 04:CLEANUPTIMER: 1800",
    " 05:SENDMAILROUNDTIMER: 1200",
    " 06:QUEUELIFETIME: 172800",
    " 07:POPBEFORESMTP: On",
    " 08:POPAUTHTIMEOUT: 1800",
    " 09:DNSQUERYTIMEOUT: 30",
    " 10:SMTPSERVERS: 50",
    " 11:SMTPPORT: 25",
    " 12:ME: localhost",
    " 13:RCPTHOSTS: \\tolvane\\rcpthosts.txt",
    " 14:BADMAILFROM: \\tolvane\\badmailfrom.txt",
    " 15:MAXMAILSIZE: 36700160",
    " 16:SMTPDTIMEOUT: 120",
    " 17:UseSMTPAuthPlain: No",
    " 18:UseSMTPAuthLogin: No",
    " 19:UseSMTPAuthCramMD5: Yes",
    " 20:UseSMTPAuthDigestMD5: No",
    " 21:SMTPGREETINGTIMEOUT: 300",
    " 22:SMTPMAILTIMEOUT: 300",
    " 23:SMTPRCPTTIMEOUT: 300",
    " 24:SMTPDATASTARTTIMEOUT: 120",
    " 25:SMTPDATABLOCKTIMEOUT: 600",
    " 26:POP3SERVERS: 50",
    " 27:POP3PORT: 110",
    " 28:PASSWDFILE: \\tolvane\\passwd.txt",
    " 29:USEAPOPONLY: No",
    " 30:STRAGEWATERMARK: 0",
    " 31:MEMORYWATERMARK: 512000",
    " 32:SMTPSESSIONLIMIT: 1800",
    " 33:POP3SESSIONLIMIT: 7200",
    " 34:AUTHFAILLIMIT: 10",
    " 35:AUTHFAILWINDOW: 600",
    " 36:MAXRECIPIENTS: 1000",
    " 37:MAXCLIENTCONNECTIONS: auto",
    " 38:SENDERADDRESSES: \\tolvane\\senderaddresses.txt",
    " 39:DKIMKEYS: \\tolvane\\dkimkeys.txt",
    "MEMORY STATUS--------------------------",
    " StrageAvail:0(KB), W-Mark:0(KB)",
    " MemoryAvali:<MEMORY>(KB), W-Mark:500(KB)",
    "RCPTHOSTS------------------------------",
    " ======================",
    " WARNING! NO RECIPIENT.",
    " ======================",
};

// True for a date-time text such as "Sun, 06 Nov 1994 08:49:37 +0900".
bool IsDateText(const std::string& text) {
    // The shape is a mask of 31 characters: A, a and 0 stand for a capital, a small letter and a
    // digit, + for either sign, and the rest for themselves. Checking the length first keeps the
    // index into text in range.
    const std::string shape = "Aaa, 00 Aaa 0000 00:00:00 +0000";
    if (text.size() != shape.size()) {
        return false;
    }
    for (size_t i = 0; i < shape.size(); ++i) {
        // The character tests take an int that must fit an unsigned char; a negative plain char
        // would be undefined behaviour.
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool fits = shape[i] == '0'   ? std::isdigit(c) != 0
                    : shape[i] == 'A' ? std::isupper(c) != 0
                    : shape[i] == 'a' ? std::islower(c) != 0
                    : shape[i] == '+' ? (c == '+' || c == '-')
                                      : c == static_cast<unsigned char>(shape[i]);
        if (!fits) {
            return false;
        }
    }
    const std::string days = "Sun Mon Tue Wed Thu Fri Sat";
    const std::string months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
    // The names stand four characters apart, so a real one is found at a multiple of 4, such as
    // Tue at 8 or Nov at 40. A miss gives npos, the largest size_t, which leaves 3 when divided by
    // 4 and so fails too.
    return days.find(text.substr(0, 3)) % 4 == 0 && months.find(text.substr(8, 3)) % 4 == 0;
}

// The two figures of a " Name:%u(KB), W-Mark:%u(KB)" line; false when it has another form.
bool ReadFigures(const std::string& line, const char* name, unsigned& avail, unsigned& mark) {
    std::string format = std::string(" ") + name + ":%u(KB), W-Mark:%u(KB)%n";
    // sscanf returns 2 once both figures are read, even when the text after the second one
    // differs. %n is reached only after the whole pattern has matched, so used stays at -1 for a
    // wrong tail, and the size comparison turns down extra characters.
    int used = -1;
    return std::sscanf(line.c_str(), format.c_str(), &avail, &mark, &used) == 2 &&
           used == static_cast<int>(line.size());
}

// Splits at CR LF; the text must end with one.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // Text after the last CR LF is not returned as a line; it makes the check below fail. Two line
    // ends in a row give an empty line.
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "the letter does not end with CR LF";
    return lines;
}

// Keeps the settings and accepted domains of the process as a test found them.
class TablesRestored {
  public:
    // Copies keys and values into strings of its own, in table order, so that they outlast the
    // Clear in SetUp.
    TablesRestored() {
        for (const char* e = Settings().First(); e != nullptr; e = Settings().Next(e)) {
            settings_.emplace_back(e, KeyValueTable::ValueOf(e));
        }
    }
    // Writing the pairs back in the saved order into an emptied table restores their order as well
    // as their values. The accepted domains are not recorded, so they are left empty.
    ~TablesRestored() {
        Settings().Clear();
        for (const auto& [key, value] : settings_) {
            SetSetting(key.c_str(), value.c_str());
        }
        RcptHosts().Clear();
    }

  private:
    std::vector<std::pair<std::string, std::string>> settings_;
};

class PostmasterLetterTest : public LoggedServerRootTest {
  protected:
    void SetUp() override {
        LoggedServerRootTest::SetUp();
        std::filesystem::create_directories(ServerPath("local/postmaster"));
        RcptHosts().Clear();
        // The letter lists the settings in table order; an earlier test in this process
        // may have set a key again and so moved it to the end. Start from the built-in
        // table in schema order (TablesRestored puts back what the test found).
        Settings().Clear();
        for (const SettingRule& rule : SettingSchema()) {
            // Rules without a built-in value get no entry and so take no number in the letter.
            if (rule.builtIn != nullptr) Settings().Set(rule.key, rule.builtIn);
        }
        RemakeConfig();
    }
    // The one letter in a mailbox, as its lines.
    std::vector<std::string> Letter(const char* mailbox) {
        // An empty mailbox yields no lines instead of an index past the end. The failed check does
        // not stop the test, so callers must check the size or use at().
        std::vector<std::string> names = Names(ServerPath("local") / mailbox);
        EXPECT_EQ(names.size(), 1u) << mailbox;
        return names.empty() ? std::vector<std::string>{}
                             : Lines(ReadFile(ServerPath("local") / mailbox / names[0]));
    }

    // gtest constructs the fixture object before it calls SetUp, so this member records the
    // settings before SetUp clears them.
    TablesRestored restored_;
};

TEST_F(PostmasterLetterTest, FreshStartLetterMatchesItsLayoutLineByLine) {
    SendPostmasterLetter();

    std::vector<std::string> got = Letter("postmaster");
    // The loop indexes kFreshLetter by the size of got, so a letter of another length must end the
    // test here.
    ASSERT_EQ(got.size(), std::size(kFreshLetter));
    for (size_t i = 0; i < got.size(); ++i) {
        std::string want = kFreshLetter[i];
        if (size_t at = want.find("<DATE>"); at != std::string::npos) {
            EXPECT_EQ(got[i].substr(0, at), want.substr(0, at)) << "line " << i + 1;
            // substr throws when its start lies past the end, so the start is cut to the length of
            // a short line; the empty text that results is no date.
            EXPECT_TRUE(IsDateText(got[i].substr(std::min(at, got[i].size()))))
                << "line " << i + 1 << ": " << got[i];
        } else if (want.find("<MEMORY>") != std::string::npos) {
            unsigned avail = 0;
            unsigned mark = 0;
            ASSERT_TRUE(ReadFigures(got[i], "MemoryAvali", avail, mark)) << got[i];
            // The built-in MEMORYWATERMARK is 512000 bytes, and 512000 / 1024 = 500 KB.
            EXPECT_EQ(mark, 500u);
            EXPECT_GE(avail, 500u) << got[i];  // below the watermark it shows the watermark
        } else {
            EXPECT_EQ(got[i], want) << "line " << i + 1;
        }
    }
    // The spool file is gone, and nothing was reported.
    EXPECT_TRUE(Names(ServerPath("tmp")).empty());
    // 20 is a syslog priority: facility 2 * 8 + severity 4, a warning. The missing-mailbox test
    // below finds its message under the same number.
    EXPECT_TRUE(capture_->Messages(20).empty());
}

// An entry whose key or value has 255 characters is replaced by a note that shows the next number
// without using it up, so the entry after it carries that number again. 254 characters still print
// in full.
TEST_F(PostmasterLetterTest, CountersNumberOnlyEntriesPrintedInFull) {
    ASSERT_TRUE(SetSetting("STRAGEWATERMARK", "2048"));
    ASSERT_TRUE(SetSetting("LONGVALUE", std::string(255, 'v').c_str()));
    ASSERT_TRUE(SetSetting("NEXTKEY", "x"));
    ASSERT_TRUE(SetSetting(std::string(255, 'k').c_str(), "v"));
    ASSERT_TRUE(SetSetting("EDGE", std::string(254, 'e').c_str()));
    ASSERT_TRUE(RcptHosts().Set("example.org", ""));
    ASSERT_TRUE(RcptHosts().Set("example.net", "two words"));
    ASSERT_TRUE(RcptHosts().Set(std::string(300, 'd').c_str(), ""));  // domains print whole

    SendPostmasterLetter();

    std::vector<std::string> got = Letter("postmaster");
    auto config = std::find(got.begin(), got.end(), "MEMORY STATUS--------------------------");
    // Keeps config - 5 from pointing before the first line.
    ASSERT_GE(config - got.begin(), 5);
    // STRAGEWATERMARK, given again, moved behind the other 39 defaults and is 39.
    EXPECT_EQ(std::vector<std::string>(config - 5, config),
              (std::vector<std::string>{" 39:STRAGEWATERMARK: 2048", " 40:value too long.",
                                        " 40:NEXTKEY: x", " 41:key too long.",
                                        " 41:EDGE: " + std::string(254, 'e')}));

    unsigned avail = 0;
    unsigned mark = 0;
    ASSERT_TRUE(ReadFigures(config[1], "StrageAvail", avail, mark)) << config[1];
    EXPECT_EQ(mark, 2u);
    EXPECT_GT(avail, 2u);  // the free space, above the watermark

    // Domains are counted from 00 again, and an empty value leaves the colon and the blank in
    // place.
    EXPECT_EQ(std::vector<std::string>(got.end() - 4, got.end()),
              (std::vector<std::string>{"RCPTHOSTS------------------------------",
                                        " 00:example.org: ", " 01:example.net: two words",
                                        " 02:" + std::string(300, 'd') + ": "}));
}

TEST_F(PostmasterLetterTest, GoesWhereAnAliasFileNamedPostmasterSendsIt) {
    // The mailbox folder made in SetUp has to go first, since the alias file takes the same path.
    std::filesystem::remove(ServerPath("local/postmaster"));
    std::filesystem::create_directories(ServerPath("local/alice"));
    WriteFile(ServerPath("local/postmaster"), "alice\r\n");

    SendPostmasterLetter();

    EXPECT_EQ(Letter("alice").at(0), "Return-Path: <>");
}

TEST_F(PostmasterLetterTest, WithoutPostmasterMailboxTheFailureIsLoggedAndNothingRemains) {
    // With neither folder nor alias file, postmaster has no destination. The delivery must not
    // create the folder, and the spool file must go although nothing was delivered.
    std::filesystem::remove(ServerPath("local/postmaster"));

    SendPostmasterLetter();

    EXPECT_EQ(capture_->Messages(20),
              std::vector<std::string>{
                  "failed create mail to postmaster. you must check postmaster account."});
    EXPECT_TRUE(Names(ServerPath("tmp")).empty());
    EXPECT_TRUE(Names(ServerPath("local")).empty());
}

}  // namespace
