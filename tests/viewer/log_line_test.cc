/*
 * Feeds log lines to ParseLogLine and checks the LogLine it fills, down to the values expected
 * when a line cannot be parsed. A large table covers the plain text forms, and a second one covers
 * journal entries in JSON, where the fields of the object supply what a text line carries in its
 * head. Between them, one test looks closely at the key=value pairs, at Address and Has, and at
 * escaped bytes. The last test checks the helpers that recognise ids and turn a tag into a program
 * name.
 */
#include "viewer/log_line.h"

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Each row: a line in one of the forms the viewer meets, and what it is made of.
TEST(LogLine, TakesTheLineFormsApart) {
    struct Row {
        const char* name;
        // A std::string and not a char pointer, because one row holds a NUL byte and has to be
        // built with its length, 5.
        std::string line;
        bool parsed;
        // The priority modulo 8, so <22> gives 6 and <20> gives 4; -1 when the line names no
        // severity.
        int severity;
        std::string clock, host, tag;
        // -1 when the line has no pid, as in the old form "MAILD: Brevlin v1.0.2".
        long pid;
        // 0 when the line has no number, or one that is not all digits: "#2a" gives 0 and is then
        // taken as the event.
        uint64_t seq;
        // The event is the first word after the id, or after the number if there is no id; the
        // note is the text inside the closing parentheses, without them.
        std::string id, event, note;
    };
    // A row with parsed false expects empty texts, pid -1 and seq 0 even where the line failed
    // late: with "MAILD[x]" the clock and host had good values, yet none of them may show. Only
    // the severity survives, from the priority ("<22>hello" gives 6) or from the label alone
    // ("ERR:" gives 3). In copies of standard error the severity comes from the level word, the
    // tag from the word after it and the pid from the head, so "tolvane[9]: debug: POP3:" gives 7,
    // POP3 and 9. Without that head, "info:" is an ordinary event.
    const Row rows[] = {
        {"datagram",
         "<22>Dec 16 14:02:11 mx MAILD[1234]: #7 S00A3F21C: connect client=a[1]:2 port=25", true, 6,
         "14:02:11", "mx", "MAILD", 1234, 7, "S00A3F21C", "connect", ""},
        {"viewer's log file, day padded",
         "WRN:<20>Dec  6 01:02:03 mx RUNDLE[9]: #12 1a2b3c4d-20261216-005516-123: to=<a@b> "
         "relay=none delay=1.00 tls=none status=deferred (connect failed: No route)",
         true, 4, "01:02:03", "mx", "RUNDLE", 9, 12, "1a2b3c4d-20261216-005516-123", "",
         "connect failed: No route"},
        {"syslog file, no priority", "Dec 16 14:02:11 mx MAILD[1]: #2 P0000BEEF: disconnect", true,
         -1, "14:02:11", "mx", "MAILD", 1, 2, "P0000BEEF", "disconnect", ""},
        {"ISO time stamp", "2026-12-16T14:02:11.123456+01:00 mx MAILD[5]: #3 hello", true, -1,
         "14:02:11", "mx", "MAILD", 5, 3, "", "hello", ""},
        {"old form: no pid, no number", "<22>Dec 16 14:02:11 handheld MAILD: Brevlin v1.0.2", true,
         6, "14:02:11", "handheld", "MAILD", -1, 0, "", "Brevlin", ""},
        {"logger line", "<13>Dec 16 14:02:11 host itest: hello there", true, 5, "14:02:11", "host",
         "itest", -1, 0, "", "hello", ""},
        {"id in lower case is no conversation id",
         "<22>Dec 16 14:02:11 mx MAILD[1]: #2 s00a3f21c: x", true, 6, "14:02:11", "mx", "MAILD", 1,
         2, "", "s00a3f21c:", ""},
        {"number without text", "<22>Dec 16 14:02:11 mx MAILD[1]: #2", true, 6, "14:02:11", "mx",
         "MAILD", 1, 2, "", "", ""},
        {"number not in digits", "<22>Dec 16 14:02:11 mx MAILD[1]: #2a x", true, 6, "14:02:11",
         "mx", "MAILD", 1, 0, "", "#2a", ""},
        {"no time stamp", "<22>hello", false, 6, "", "", "", -1, 0, "", "", ""},
        {"bad month", "<22>Foo 16 14:02:11 mx MAILD[1]: #1 x", false, 6, "", "", "", -1, 0, "", "",
         ""},
        {"pid not a number", "<22>Dec 16 14:02:11 mx MAILD[x]: #1 x", false, 6, "", "", "", -1, 0,
         "", "", ""},
        {"new session tags", "<22>Dec 16 14:02:11 mx RSMTP[1234]: #7 S00A3F21C: connect port=25",
         true, 6, "14:02:11", "mx", "RSMTP", 1234, 7, "S00A3F21C", "connect", ""},
        // journalctl -o short-iso and -o short-precise over tolvane's standard-error copy
        {"journal short-iso",
         "2026-12-16T14:02:11+0100 mx tolvane[1234]: 2026-12-16 14:02:11 tolvane[1234]: "
         "warning: RSMTP: S00A3F21C: connect port=25",
         true, 4, "14:02:11", "mx", "RSMTP", 1234, 0, "S00A3F21C", "connect", ""},
        {"journal short-precise",
         "Dec 16 14:02:11.123456 mx tolvane[9]: 2026-12-16 14:02:11 tolvane[9]: info: MAILD: #4 "
         "1a2b3c4d-20261216-005516-123: removed",
         true, 6, "14:02:11", "mx", "MAILD", 9, 4, "1a2b3c4d-20261216-005516-123", "removed", ""},
        // journalctl -o cat, or standard error itself: no host
        {"standard-error copy alone",
         "2026-12-16 14:02:11 tolvane[9]: debug: POP3: P0000BEEF: quit (bye)", true, 7, "14:02:11",
         "", "POP3", 9, 0, "P0000BEEF", "quit", "bye"},
        {"tag with its pid in the copy",
         "2026-12-16 14:02:11 tolvane[9]: info: RSMTP[9]: #12 S00A3F21C: quit", true, 6, "14:02:11",
         "", "RSMTP", 9, 12, "S00A3F21C", "quit", ""},
        {"level and tag words only after that head",
         "Dec 16 14:02:11 mx MAILD[1]: #3 info: MAILD: x", true, -1, "14:02:11", "mx", "MAILD", 1,
         3, "", "info:", ""},
        {"journal header", "-- Boot 0123456789abcdef0123456789abcdef --", false, -1, "", "", "", -1,
         0, "", "", ""},
        {"no tag", "<22>Dec 16 14:02:11 mx", false, 6, "", "", "", -1, 0, "", "", ""},
        {"empty", "", false, -1, "", "", "", -1, 0, "", "", ""},
        {"label only", "ERR:", false, 3, "", "", "", -1, 0, "", "", ""},
        {"bytes of any kind", std::string("\x01\xff<\x00>", 5), false, -1, "", "", "", -1, 0, "",
         "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // New for each row, so that a value left by the row before cannot satisfy a check.
        LogLine line;
        // The line end is added here, so every form is also tested for its removal, the empty line
        // included.
        EXPECT_EQ(ParseLogLine(row.line + "\r\n", &line), row.parsed);
        EXPECT_EQ(line.raw, row.line);  // kept whole, without its line end
        EXPECT_EQ(line.severity, row.severity);
        EXPECT_EQ(line.clock, row.clock);
        EXPECT_EQ(line.host, row.host);
        EXPECT_EQ(line.tag, row.tag);
        EXPECT_EQ(line.pid, row.pid);
        EXPECT_EQ(line.seq, row.seq);
        EXPECT_EQ(line.id, row.id);
        EXPECT_EQ(line.event, row.event);
        EXPECT_EQ(line.note, row.note);
    }
}

TEST(LogLine, KeysAddressesAndTheFinalText) {
    LogLine line;
    // The note holds parentheses of its own, "(really)", so it has to run from the "(" after the
    // status to the last ")" of the line and not stop at the first one.
    ASSERT_TRUE(
        ParseLogLine("Dec 16 00:55:17 mx MAILD[100]: #9 S00A3F21C: reject stage=RCPT from=<> "
                     "to=<nobody@local.test> client=mx.example.net[192.0.2.10] status=rejected "
                     "(550 5.1.1 <nobody@local.test>: Recipient (really) rejected)",
                     &line));
    EXPECT_EQ(line.event, "reject");
    std::vector<std::string> keys;
    for (const LogKey& k : line.keys) {
        keys.push_back(k.key + "=" + k.value);
    }
    EXPECT_EQ(keys,
              (std::vector<std::string>{"stage=RCPT", "from=<>", "to=<nobody@local.test>",
                                        "client=mx.example.net[192.0.2.10]", "status=rejected"}));
    EXPECT_EQ(line.Address("from"), "");
    // Address gives an empty text both for "from=<>" and for a key that is absent, such as "size";
    // only Has tells the two apart.
    EXPECT_TRUE(line.Has("from"));
    EXPECT_EQ(line.Address("to"), "nobody@local.test");
    EXPECT_EQ(line.Address("size"), "");
    EXPECT_EQ(line.note, "550 5.1.1 <nobody@local.test>: Recipient (really) rejected");
    // This form of time stamp carries no year, which is reported as 0.
    EXPECT_EQ(line.year, 0);
    EXPECT_EQ(line.month, 12);
    EXPECT_EQ(line.day, 16);
    // An escaped value is compared as the bytes it stands for.
    LogLine escaped;
    // The doubled backslashes put a real backslash into the line, so the parser meets the four
    // characters \x20 and not a space. The value must be cut out of the line before it is decoded,
    // or the decoded space would end the address early.
    ASSERT_TRUE(ParseLogLine(
        "Dec 16 00:55:17 mx RSMTP[1]: #9 S00A3F21C: mail from=<jos\\xC3\\xA9\\x20x@a.test> "
        "to=\\x3Cb@c\\x3E bad=\\x4 end=\\xZZ",
        &escaped));
    EXPECT_EQ(escaped.Address("from"), "jos\xC3\xA9 x@a.test");
    // The angle brackets are removed after decoding, so escaped ones go as well.
    EXPECT_EQ(escaped.Address("to"), "b@c");
    // An escape without two hex digits is no escape and stays as it was written.
    EXPECT_EQ(escaped.Address("bad"), "\\x4");
    EXPECT_EQ(escaped.Address("end"), "\\xZZ");
    EXPECT_FALSE(line.Has("size"));
}

// journalctl -o json: the fields make the line, the JSON line stays the raw one.
TEST(LogLine, JournalJsonEntries) {
    // The expected times are in UTC, while the journal's stamp is a count of microseconds since
    // 1970 that is shown as local time. tzset makes the C library take up the new zone, which
    // stays set for the rest of the process.
    setenv("TZ", "UTC", 1);
    tzset();
    struct Row {
        const char* name;
        std::string json;
        bool parsed;
        std::string time, host, tag;
        long pid;
        uint64_t seq;
        std::string id, event;
    };
    // In the first row the time comes from the journal's own stamp, 14:22:11, and not from the
    // 14:02:11 inside the message. Its _CMDLINE must be skipped as a whole, although a string in
    // it contains "]". The second row has neither stamp nor host and falls back to 1970 and
    // "localhost", with its pid taken from SYSLOG_PID. The last two rows fail and leave the fields
    // empty, even where a _PID was given.
    const Row rows[] = {
        {"standard-error copy",
         R"({"__REALTIME_TIMESTAMP":"1797430931123456","_HOSTNAME":"mx","_CMDLINE":[1,{"a":"]"}],)"
         R"("SYSLOG_IDENTIFIER":"tolvane","_PID":"1234","MESSAGE":"2026-12-16 14:02:11 )"
         R"(tolvane[1234]: info: RSMTP: S00A3F21C: connect port=25 \u00e9\"x\""})",
         true, "2026-12-16T14:22:11", "mx", "RSMTP", 1234, 0, "S00A3F21C", "connect"},
        {"a tagged line, no host",
         R"({ "SYSLOG_IDENTIFIER" : "RUNDLE", "SYSLOG_PID":"7", "MESSAGE" : "#3 )"
         R"(1a2b3c4d-20261216-005516-123: removed" })",
         true, "1970-01-01T00:00:00", "localhost", "RUNDLE", 7, 3, "1a2b3c4d-20261216-005516-123",
         "removed"},
        {"message as bytes", R"({"MESSAGE":[104,105],"_PID":"1"})", false, "", "", "", -1, 0, "",
         ""},
        {"cut before its end", R"({"MESSAGE":"Dec 16 14:02:11 mx MAILD[1]: #1 x)", false, "", "",
         "", -1, 0, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogLine line;
        EXPECT_EQ(ParseLogLine(row.json, &line), row.parsed);
        EXPECT_EQ(line.raw, row.json);
        EXPECT_EQ(line.time, row.time);
        EXPECT_EQ(line.host, row.host);
        EXPECT_EQ(line.tag, row.tag);
        EXPECT_EQ(line.pid, row.pid);
        EXPECT_EQ(line.seq, row.seq);
        EXPECT_EQ(line.id, row.id);
        EXPECT_EQ(line.event, row.event);
    }
}

TEST(LogLine, IdsAndProgramNames) {
    // The valid ones are S or P and eight hex digits in capitals; the others break one thing each:
    // the case, the first letter, or the length by one either way.
    const std::pair<const char*, bool> conversations[] = {
        {"S00A3F21C", true},  {"P0000BEEF", true}, {"S00a3f21c", false},
        {"X00A3F21C", false}, {"S00A3F21", false}, {"S00A3F21CC", false},
    };
    for (const auto& [text, valid] : conversations) {
        EXPECT_EQ(IsConversationId(text), valid) << text;
    }
    // The groups are 8, 8, 6 and 3 characters long. The third sample keeps the total length of 28
    // but moves a hyphen, so checking the length alone would let it through.
    const std::pair<const char*, bool> messages[] = {
        {"1a2b3c4d-20261216-005516-123", true},  {"1A2B3C4D-20261216-005516-123", false},
        {"1a2b3c4d-2026121-0055167-123", false}, {"1a2b3c4d-20261216-005516-12", false},
        {"1a2b3c4g-20261216-005516-123", false}, {"1a2b3c4d-20261216-005516-123x", false},
    };
    for (const auto& [text, valid] : messages) {
        EXPECT_EQ(IsMessageId(text), valid) << text;
    }
    EXPECT_EQ(ProgramOfTag("MAILD"), "tolvane");
    EXPECT_EQ(ProgramOfTag("RSMTP"), "tolvane");
    EXPECT_EQ(ProgramOfTag("POP3"), "tolvane");
    EXPECT_EQ(ProgramOfTag("RUNDLE"), "rundle");
    // A tag that is not in the known set comes back unchanged.
    EXPECT_EQ(ProgramOfTag("postfix/smtpd"), "postfix/smtpd");
}

}  // namespace
