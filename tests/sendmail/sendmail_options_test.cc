// The sendmail command line as cron, mdadm, logwatch, unattended-upgrades and git
// send-email write it.
#include "sendmail/sendmail_options.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Starts with status 0 and empty options, so a test sees only what the parser filled in.
struct Parsed {
    int status = 0;
    std::string error;
    SendmailOptions options;
};

// Builds an argument list like the one main gets: the program name first and a null pointer behind
// the last word. The words are taken by value because the parser wants writable text.
Parsed Parse(std::vector<std::string> words, const char* program = "sendmail") {
    // Has to come before the pointers are collected, since inserting moves the strings and would
    // leave earlier pointers invalid.
    words.insert(words.begin(), program);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    Parsed parsed;
    // The count comes from words, not argv, so it leaves out the closing null pointer.
    parsed.status = ParseSendmailOptions(static_cast<int>(words.size()), argv.data(),
                                         parsed.options, parsed.error);
    // options.root points into `words`, which goes away: the tests only compare it to null.
    return parsed;
}

TEST(SendmailOptions, CallersCommandLines) {
    // Debian's cron.
    Parsed cron = Parse({"-FCronDaemon", "-i", "-B8BITMIME", "-oem", "root"});
    ASSERT_EQ(cron.status, kExitOk) << cron.error;
    EXPECT_TRUE(cron.options.fullNameGiven);
    EXPECT_EQ(cron.options.fullName, "CronDaemon");
    EXPECT_TRUE(cron.options.ignoreDots);
    EXPECT_FALSE(cron.options.recipientsFromHeaders);
    EXPECT_EQ(cron.options.recipients, std::vector<std::string>{"root"});

    // unattended-upgrades, logwatch, mdadm.
    Parsed upgrades = Parse({"-oi", "-t"});
    ASSERT_EQ(upgrades.status, kExitOk);
    EXPECT_TRUE(upgrades.options.ignoreDots);
    EXPECT_TRUE(upgrades.options.recipientsFromHeaders);
    // With -t the recipients come from the message, so an empty list on the command line is no
    // error.
    EXPECT_TRUE(upgrades.options.recipients.empty());

    // git send-email: -i, an envelope sender, recipients.
    Parsed git = Parse({"-i", "-f", "dev@example.org", "a@example.org", "b@example.org"});
    ASSERT_EQ(git.status, kExitOk);
    EXPECT_TRUE(git.options.senderGiven);
    EXPECT_EQ(git.options.sender, "dev@example.org");
    EXPECT_EQ(git.options.recipients, (std::vector<std::string>{"a@example.org", "b@example.org"}));
}

// Flags can share one dash, so -ti equals -t -i. Options may follow recipients until "--", after
// which even "-t" is a recipient. Options that are accepted but have no effect still consume their
// value: without that, "never" after -N would become a recipient. Unknown options and missing
// values are usage errors.
TEST(SendmailOptions, Table) {
    struct Row {
        std::vector<std::string> words;
        int status;
        bool fromHeaders;
        bool ignoreDots;
        std::vector<std::string> recipients;
    };
    const Row rows[] = {
        {{"-ti"}, kExitOk, true, true, {}},
        {{"-it", "x@y"}, kExitOk, true, true, {"x@y"}},
        {{"-v", "-bm", "-odb", "-odi", "-U", "-n", "-m", "x@y"}, kExitOk, false, false, {"x@y"}},
        {{"-N", "never", "-R", "hdrs", "-V", "envid", "-h", "10", "x@y"},
         kExitOk,
         false,
         false,
         {"x@y"}},
        {{"-oem", "x@y"}, kExitOk, false, false, {"x@y"}},              // -oX ignored, not -oi
        {{"-o", "i", "x@y"}, kExitOk, false, true, {"x@y"}},            // value as the next word
        {{"--", "-t", "-x@y"}, kExitOk, false, false, {"-t", "-x@y"}},  // after --: recipients
        {{"x@y", "-t"}, kExitOk, true, false, {"x@y"}},                 // options after recipients
        {{"-"}, kExitOk, false, false, {"-"}},
        {{"-bs"}, kExitUsage, false, false, {}},
        {{"-q30m"}, kExitUsage, false, false, {}},
        {{"-bp", "x@y"}, kExitUsage, false, false, {}},
        {{"-k"}, kExitUsage, false, false, {}},
        {{"--frobnicate"}, kExitUsage, false, false, {}},
        {{"-f"}, kExitUsage, false, false, {}},  // a value is missing
        {{"--root"}, kExitUsage, false, false, {}},
    };
    for (const Row& row : rows) {
        std::string joined;
        for (const std::string& word : row.words) joined += word + " ";
        Parsed parsed = Parse(row.words);
        EXPECT_EQ(parsed.status, row.status) << joined;
        // After an error only the message matters. The options are not looked at, so the remaining
        // columns of those rows are placeholders.
        if (parsed.status != kExitOk) {
            EXPECT_FALSE(parsed.error.empty()) << joined;
            continue;
        }
        EXPECT_EQ(parsed.options.recipientsFromHeaders, row.fromHeaders) << joined;
        EXPECT_EQ(parsed.options.ignoreDots, row.ignoreDots) << joined;
        EXPECT_EQ(parsed.options.recipients, row.recipients) << joined;
    }
}

// The mode follows from an option or from the name the program was called by. Only the last path
// component counts, so /usr/bin/mailq lists the queue while /opt/mailq/sendmail delivers. Called
// as mailq, it still accepts --root and -v.
TEST(SendmailOptions, ModesByOptionOrProgramName) {
    struct Row {
        const char* program;
        std::vector<std::string> words;
        SendmailMode mode;
    };
    const Row rows[] = {
        {"sendmail", {"x@y"}, SendmailMode::Deliver},
        {"sendmail", {"-bm", "x@y"}, SendmailMode::Deliver},
        {"sendmail", {"-bp"}, SendmailMode::ListQueue},
        {"/usr/sbin/sendmail", {"-q"}, SendmailMode::RunQueue},
        {"sendmail", {"-bi"}, SendmailMode::RebuildAliases},
        {"/usr/bin/mailq", {}, SendmailMode::ListQueue},
        {"mailq", {"--root", "/srv/mail", "-v"}, SendmailMode::ListQueue},
        {"newaliases", {}, SendmailMode::RebuildAliases},
        {"/opt/mailq/sendmail", {"x@y"}, SendmailMode::Deliver},  // only the last component
    };
    for (const Row& row : rows) {
        Parsed parsed = Parse(row.words, row.program);
        ASSERT_EQ(parsed.status, kExitOk) << row.program << " " << parsed.error;
        EXPECT_EQ(parsed.options.mode, row.mode) << row.program;
    }
    // Listing the queue takes no recipients; one is refused here just as it is with -bp.
    EXPECT_EQ(Parse({"x@y"}, "mailq").status, kExitUsage);
}

// The sender may come with -f or -r. Both "<>" and an empty word give an empty sender while
// senderGiven stays true, which keeps a deliberately empty sender apart from none at all. In "-tf"
// the t is a flag, and the f, being last in the cluster, takes the next word.
TEST(SendmailOptions, SenderForms) {
    struct Row {
        std::vector<std::string> words;
        std::string sender;
    };
    const Row rows[] = {
        {{"-fme@x.org", "a"}, "me@x.org"},
        {{"-f", "me@x.org", "a"}, "me@x.org"},
        {{"-r", "me@x.org", "a"}, "me@x.org"},
        {{"-f", "<>", "a"}, ""},
        {{"-f", "", "a"}, ""},
        {{"-tf", "me@x.org"}, "me@x.org"},  // the value ends a cluster
    };
    for (const Row& row : rows) {
        Parsed parsed = Parse(row.words);
        ASSERT_EQ(parsed.status, kExitOk) << row.words[0];
        // Checked separately from the text, because an empty sender alone would look the same as a
        // missing option.
        EXPECT_TRUE(parsed.options.senderGiven) << row.words[0];
        EXPECT_EQ(parsed.options.sender, row.sender) << row.words[0];
    }
    // The joined form with "="; the mailq row above covers the form with a separate word.
    Parsed root = Parse({"--root=/srv/mail", "a"});
    ASSERT_EQ(root.status, kExitOk);
    ASSERT_NE(root.options.root, nullptr);
}

}  // namespace
