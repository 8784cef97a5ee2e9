/*
 * Runs DeliverMessage on a message file in a test server root and checks the mailboxes, the queue,
 * the recipient tables and the log lines that result. A delivery expands alias files inside the
 * local table, copies the message to each mailbox, and puts a copy plus an index of remote
 * recipients into the queue. The tests hold it to all or nothing: one recipient or queue entry
 * that fails takes back what this delivery wrote, but not files that were there before. Others
 * cover role names, the limit on alias steps, and how system errors map to temporary or permanent
 * outcomes. The log capture must exist before the client that sends to it, and tests that run
 * several deliveries use new tables, since a delivery rewrites the local one.
 */
#include "server/delivery/deliver_message.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/key_value_file.h"

#include "server/log/syslog_client.h"
#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"

#include "fixtures/changed_setting.h"
#include "fixtures/device_root_fixture.h"

namespace {

// The same file name is used in the tmp folder, the mailboxes, the queue and its index.
// kMessagePath ends in it, so the two constants must change together.
const char kName[] = "00001a2b-20050911-140509-007.txt";
const char kMessagePath[] = "\\tolvane\\tmp\\00001a2b-20050911-140509-007.txt";
// CR LF lines, a lone LF, a high byte and a NUL: a copy must be byte for byte.
const char kMessageBytes[] =
    "Return-Path: <a@example.org>\r\nSubject: hi\r\n\r\nbody\n\xe9"
    "\0"
    "end\r\n";
// The length comes from sizeof because the text contains a NUL, at which a constructor without a
// length would stop. The 1 taken off is the terminator.
const std::string kMessage(kMessageBytes, sizeof kMessageBytes - 1);

// Priorities of a facility-2 client: informational, debug, error.
constexpr int kInfo = 22;
// A syslog priority is facility * 8 + severity, so facility 2 gives 16 + 7 = 23 here, 16 + 6 = 22
// for informational and 16 + 3 = 19 for error.
constexpr int kDebug = 23;
constexpr int kError = 19;

// Gives each test four empty mailboxes, the message in the tmp folder and two empty recipient
// tables. A mailbox is a folder below local, whereas a plain file there is an alias list.
class DeliverMessageTest : public DeviceRootTest {
  protected:
    void SetUp() override {
        DeviceRootTest::SetUp();
        for (const char* user : {"alice", "bob", "carol", "dave"}) {
            std::filesystem::create_directories(ServerPath("local") / user);
        }
        WriteFile(ServerPath("tmp") / kName, kMessage);
        // Without facility 2 the lines would not carry the priorities that kInfo, kDebug and
        // kError select.
        log_.SetFacility(2);
    }

    // ASSERT_TRUE returns from the function it stands in, which is why this one returns void; the
    // calling test itself goes on.
    static void Fill(KeyValueFile& table, const std::vector<std::string>& keys) {
        for (const std::string& key : keys) {
            ASSERT_TRUE(table.Set(key.c_str(), ""));
        }
    }
    // The order of the result matters: tests use it to see where alias targets were added.
    static std::vector<std::string> Keys(const KeyValueFile& table) {
        std::vector<std::string> keys;
        for (const char* e = table.First(); e != nullptr; e = table.Next(e)) {
            keys.emplace_back(e);
        }
        return keys;
    }
    std::vector<std::string> MailboxNames(const char* user) const {
        return Names(ServerPath("local") / user);
    }
    // Nothing of a delivery is left in the queue or in any mailbox.
    void ExpectNothingDelivered() {
        // The index folder is itself an entry of the queue folder, so an empty queue still lists
        // that one name.
        EXPECT_EQ(Names(ServerPath("queue")), std::vector<std::string>{"index"});
        EXPECT_TRUE(Names(ServerPath("queue/index")).empty());
        for (const char* user : {"alice", "bob", "carol", "dave"}) {
            EXPECT_TRUE(MailboxNames(user).empty()) << user;
        }
    }

    LogCapture capture_;  // before the client, so the client sends to it
    SyslogClient log_;
    // DeliverMessage edits this table: aliases are taken out and their local targets added, so
    // after a call it holds the final local recipients.
    KeyValueFile local_;
    KeyValueFile remote_;
};

TEST_F(DeliverMessageTest, LocalUsersAliasTargetsAndQueueGetIdenticalCopies) {
    // CR-only, LF-only and CR LF line ends; a line that is no address is skipped.
    WriteFile(ServerPath("local/staff"),
              "carol\rnot an address\nDave Example <dave@LOCALHOST>\r\n");
    Fill(local_, {"alice@localhost", "staff@localhost", "bob@localhost"});
    Fill(remote_, {"remote@example.org"});

    ASSERT_TRUE(DeliverMessage(kMessagePath, local_, remote_, log_).Ok());

    for (const char* user : {"alice", "bob", "carol", "dave"}) {
        ASSERT_EQ(MailboxNames(user), std::vector<std::string>{kName}) << user;
        EXPECT_EQ(ReadFile(ServerPath("local") / user / kName), kMessage) << user;
    }
    EXPECT_EQ(ReadFile(ServerPath("queue") / kName), kMessage);
    EXPECT_EQ(Names(ServerPath("queue/index")), std::vector<std::string>{kName});
    EXPECT_EQ(ReadFile(ServerPath("queue/index") / kName), "remote@example.org\r\n");
    // The message file and the alias file stay as they were.
    EXPECT_EQ(ReadFile(ServerPath("tmp") / kName), kMessage);
    EXPECT_TRUE(std::filesystem::is_regular_file(ServerPath("local/staff")));

    // staff is gone from the table and its targets stand behind the recipients given. The bare
    // name carol got @localhost, while dave keeps the host as the alias line spells it.
    const std::vector<std::string> order{"alice@localhost", "bob@localhost", "carol@localhost",
                                         "dave@LOCALHOST"};
    EXPECT_EQ(Keys(local_), order);
    // Each copy as it is made; then, once all are, one event line per recipient.
    std::vector<std::string> delivered;
    for (const std::string& address : order) {
        delivered.push_back("delivery to (" + address + ").");
    }
    for (const std::string& address : order) {
        delivered.push_back("to=<" + address + "> status=delivered");
    }
    delivered.push_back("to=<remote@example.org> status=queued");
    EXPECT_EQ(capture_.Messages(kInfo), delivered);
    // The queue step reports at debug priority, so it does not show among the informational lines
    // compared above.
    EXPECT_EQ(capture_.Messages(kDebug), std::vector<std::string>{"queing remote delivery file."});
    // Every line names the message: its file name without ".txt".
    const std::string id = std::string(kName).substr(0, std::strlen(kName) - 4);
    for (const std::string& line : capture_.Lines()) EXPECT_EQ(LogCapture::IdOf(line), id) << line;
}

// The last argument is logged once the copies exist and before the status lines. When a recipient
// has no mailbox the message is refused, and no informational line may claim that it was accepted.
TEST_F(DeliverMessageTest, TheAcceptedLineComesBeforeTheRecipientsOnlyWhenEveryCopyIsMade) {
    Fill(local_, {"alice@localhost"});
    ASSERT_TRUE(
        DeliverMessage(kMessagePath, local_, remote_, log_, nullptr, "accepted size=5").Ok());
    EXPECT_EQ(capture_.Messages(kInfo),
              (std::vector<std::string>{"delivery to (alice@localhost).", "accepted size=5",
                                        "to=<alice@localhost> status=delivered"}));
    // Drops the lines of the first delivery; its accepted line would otherwise fail the loop
    // below.
    capture_.TakeLines();

    KeyValueFile local;
    Fill(local, {"ghost@localhost"});
    EXPECT_TRUE(DeliverMessage(kMessagePath, local, remote_, log_, nullptr, "accepted size=5")
                    .IsPermanent());
    for (const std::string& text : capture_.Messages(kInfo)) {
        EXPECT_EQ(text.find("accepted"), std::string::npos) << text;
    }
}

TEST_F(DeliverMessageTest, IndexListsAcceptedRemoteRecipientsThenAliasOnesInLineOrder) {
    // The three lines cover a bare address, a local name and an address in angle brackets, the
    // last without a line end. alice goes to her mailbox and so is missing from the index.
    WriteFile(ServerPath("local/list"), "second@example.net\r\nalice\r\n<third@example.com>");
    Fill(local_, {"list@localhost"});
    Fill(remote_, {"first@example.org"});

    ASSERT_TRUE(DeliverMessage(kMessagePath, local_, remote_, log_).Ok());

    EXPECT_EQ(ReadFile(ServerPath("queue/index") / kName),
              "first@example.org\r\nsecond@example.net\r\nthird@example.com\r\n");
    EXPECT_EQ(MailboxNames("alice"), std::vector<std::string>{kName});
}

// ghost has no folder below local. alice comes first and already has her copy when ghost fails, so
// that copy must be removed again.
TEST_F(DeliverMessageTest, RecipientWithoutMailboxUndoesEveryCopyAndTheQueueEntry) {
    Fill(local_, {"alice@localhost", "ghost@localhost"});
    Fill(remote_, {"remote@example.org"});

    EXPECT_TRUE(DeliverMessage(kMessagePath, local_, remote_, log_).IsPermanent());

    ExpectNothingDelivered();
    // The log names the folder twice: as the server path and as the path on the host, which ends
    // in a slash.
    const std::string host = ServerPath("local/ghost").string() + "/";
    EXPECT_EQ(capture_.Messages(kError),
              std::vector<std::string>{"mailbox folder \\tolvane\\local\\ghost\\ (" + host +
                                       ") cannot be written: No such file or directory; the "
                                       "message is refused."});
    // Every recipient learns why, the queued one too: nothing of the message is kept.
    const std::string why =
        " status=failed (mailbox folder cannot be written: No such file or "
        "directory)";
    // ghost gets no "delivery to" line, as no copy was made, but the undo still names it. The
    // status lines follow the undo: local recipients first, then the remote one.
    EXPECT_EQ(
        capture_.Messages(kInfo),
        (std::vector<std::string>{"delivery to (alice@localhost).",
                                  "delivery failed. delete message file for (alice@localhost).",
                                  "delivery failed. delete message file for (ghost@localhost).",
                                  "to=<alice@localhost>" + why, "to=<ghost@localhost>" + why,
                                  "to=<remote@example.org>" + why}));
}

// A file of the same name in bob's mailbox makes his copy fail. The undo may remove just what this
// delivery made: alice's copy goes, but the file in bob's mailbox is not one of its own.
TEST_F(DeliverMessageTest, EarlierMessageOfTheSameNameIsNeitherReplacedNorRemoved) {
    WriteFile(ServerPath("local/bob") / kName, "an earlier message\r\n");
    Fill(local_, {"alice@localhost", "bob@localhost"});

    EXPECT_TRUE(DeliverMessage(kMessagePath, local_, remote_, log_).IsPermanent());

    EXPECT_TRUE(MailboxNames("alice").empty());
    EXPECT_EQ(ReadFile(ServerPath("local/bob") / kName), "an earlier message\r\n");
}

TEST_F(DeliverMessageTest, QueueEntryOfTheSameNameIsLeftAloneAndNothingIsDelivered) {
    // A left-over queue copy makes the queue copy fail: the new index goes again.
    // A left-over index is never replaced.
    struct Case {
        const char* name;
        const char* leftOver;  // below the queue folder
    };
    const Case cases[] = {
        {"queued copy there", ""},
        {"index there", "index/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty leftOver gives the copy in the queue folder itself, and "index/" gives the
        // entry of the same name in the index folder.
        const std::filesystem::path leftOver =
            ServerPath("queue") / (std::string(c.leftOver) + kName);
        WriteFile(leftOver, "an earlier entry\r\n");
        KeyValueFile local;
        KeyValueFile remote;
        Fill(local, {"alice@localhost"});
        Fill(remote, {"remote@example.org"});

        EXPECT_TRUE(DeliverMessage(kMessagePath, local, remote, log_).IsPermanent());

        EXPECT_EQ(ReadFile(leftOver), "an earlier entry\r\n");
        // The planted file has to go before the check below, which wants the queue empty but for
        // its index folder, and before the next case.
        std::filesystem::remove(leftOver);
        ExpectNothingDelivered();
    }
}

// Both spellings lead to the folder postmaster. The second must not be taken for a clash with an
// earlier message, as in the test with bob above: it counts as delivered and gets its own log
// lines.
TEST_F(DeliverMessageTest, TwoAddressesOfOneMailboxGetOneCopy) {
    Fill(local_, {"postmaster", "Postmaster@localhost"});
    std::filesystem::create_directories(ServerPath("local/postmaster"));

    ASSERT_TRUE(DeliverMessage(kMessagePath, local_, remote_, log_).Ok());

    EXPECT_EQ(Names(ServerPath("local/postmaster")), std::vector<std::string>{kName});
    EXPECT_EQ(
        capture_.Messages(kInfo),
        (std::vector<std::string>{
            "delivery to (postmaster).", "delivery to (Postmaster@localhost).",
            "to=<postmaster> status=delivered", "to=<Postmaster@localhost> status=delivered"}));
}

// A role name is matched as a whole and without regard to case: Mailer-Daemon reaches the
// postmaster, but rooty, which merely starts with root, keeps its own mailbox.
TEST_F(DeliverMessageTest, RoleNamesReachThePostmasterUnlessAFileOrMailboxOfTheNameExists) {
    std::filesystem::create_directories(ServerPath("local/postmaster"));
    // abuse has an alias file of its own, hostmaster a mailbox: both override the built-in.
    WriteFile(ServerPath("local/abuse"), "bob\r\n");
    std::filesystem::create_directories(ServerPath("local/hostmaster"));
    Fill(local_, {"root", "Mailer-Daemon@LOCALHOST", "abuse@localhost", "hostmaster@localhost",
                  "rooty@localhost"});
    std::filesystem::create_directories(ServerPath("local/rooty"));

    ASSERT_TRUE(DeliverMessage(kMessagePath, local_, remote_, log_).Ok());

    EXPECT_EQ(Names(ServerPath("local/postmaster")), std::vector<std::string>{kName});
    EXPECT_EQ(MailboxNames("bob"), std::vector<std::string>{kName});
    EXPECT_EQ(Names(ServerPath("local/hostmaster")), std::vector<std::string>{kName});
    // hostmaster and rooty stay where they were, and the expansions follow. root and Mailer-Daemon
    // both turn into postmaster@localhost, which is listed once.
    EXPECT_EQ(Keys(local_), (std::vector<std::string>{"hostmaster@localhost", "rooty@localhost",
                                                      "postmaster@localhost", "bob@localhost"}));
    EXPECT_FALSE(std::filesystem::exists(ServerPath("local/root")));
}

// The alias file names itself, so each expansion yields the same alias again. At the limit that
// entry is dropped with one error line, and the delivery still succeeds for alice.
TEST_F(DeliverMessageTest, AliasLoopStopsAtTheStepLimitAndTheOthersStillGetTheMessage) {
    WriteFile(ServerPath("local/loop"), "loop\r\n");
    Fill(local_, {"loop@localhost", "alice@localhost"});

    ASSERT_TRUE(DeliverMessage(kMessagePath, local_, remote_, log_).Ok());

    EXPECT_EQ(MailboxNames("alice"), std::vector<std::string>{kName});
    EXPECT_EQ(Keys(local_), std::vector<std::string>{"alice@localhost"});
    EXPECT_EQ(ReadFile(ServerPath("local/loop")), "loop\r\n");
    EXPECT_EQ(
        capture_.Messages(kError),
        std::vector<std::string>{"alias loop found. some recipients dropped from recipient list."});
}

TEST_F(DeliverMessageTest, StepLimitIsTenThousandAndOneExpansions) {
    // A chain of alias files a0 -> a1 -> ... -> a10001 -> alice. Each expansion is one
    // step; the limit strikes when 10,001 steps are done and an entry is still left.
    constexpr int kLast = 10001;
    // Writes 10,002 files, a0 to a10001. Starting at a2 takes 10,000 expansions to reach alice, at
    // a1 10,001 and at a0 10,002.
    for (int i = 0; i <= kLast; ++i) {
        const std::string next = i == kLast ? "alice" : "a" + std::to_string(i + 1);
        WriteFile(ServerPath("local") / ("a" + std::to_string(i)), next + "\r\n");
    }
    struct Case {
        const char* name;
        const char* first;
        bool aliceGetsIt;
        // The capture is not emptied between the cases, so the counts add up: 0, then 1, then 2.
        size_t loopLines;  // error lines so far
    };
    const Case cases[] = {
        {"10,000 aliases", "a2@localhost", true, 0},
        {"10,001 aliases: limit reached on alice, who is kept", "a1@localhost", true, 1},
        {"10,002 aliases: the alias left at the limit is dropped", "a0@localhost", false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy left from the case before would make the next delivery fail, since a file of the
        // same name is not replaced.
        std::filesystem::remove(ServerPath("local/alice") / kName);
        KeyValueFile local;
        KeyValueFile remote;
        Fill(local, {c.first});
        // Even the a0 case succeeds. After 10,001 steps a10001 is still an alias and is dropped,
        // so the delivery ends without a recipient.
        ASSERT_TRUE(DeliverMessage(kMessagePath, local, remote, log_).Ok());
        EXPECT_EQ(MailboxNames("alice").size(), c.aliceGetsIt ? 1u : 0u);
        EXPECT_EQ(capture_.Messages(kError).size(), c.loopLines);
    }
}

TEST_F(DeliverMessageTest, AliasFileThatCannotBeReadFailsTheDeliveryInsteadOfLosingIt) {
    // A socket in the home folder is a file to the alias test, but cannot be opened.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = ServerPath("local/staff").string();
    // sun_path is an array of fixed size. The strict comparison leaves room for the terminator
    // that strcpy writes, and a test root with too long a path stops here.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    // Binding is what creates the socket entry at that path. It stays there after the close below.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    Fill(local_, {"alice@localhost", "staff@localhost"});

    // alice has a working mailbox, yet she must get nothing: skipping the unreadable alias would
    // lose its recipients without notice.
    EXPECT_TRUE(DeliverMessage(kMessagePath, local_, remote_, log_).IsPermanent());
    close(fd);

    ExpectNothingDelivered();
    std::vector<std::string> errors = capture_.Messages(kError);
    ASSERT_EQ(errors.size(), 1u);
    // rfind with start 0 can match only at the beginning, so this tests for a prefix and leaves
    // the rest of the line open.
    EXPECT_EQ(errors[0].rfind("alias file read failed: \\tolvane\\local\\staff", 0), 0u)
        << errors[0];
}

TEST(DeliveryOutcomeOfErrorTest, FaultsTheAdminCanMendAreTemporaryOnlyRefusalsArePermanent) {
    // A temporary outcome makes the sender try again (451, 452); a permanent one refuses the
    // message (552). The reason is kept as given.
    struct Case {
        int error;
        Outcome::Kind kind;
        int code;
    };
    constexpr Outcome::Kind kTemporary = Outcome::Kind::Temporary;
    constexpr Outcome::Kind kPermanent = Outcome::Kind::Permanent;
    // A full disk or an exhausted quota gives 452 and the other temporary errors give 451. Error
    // 0, where no system error is known, counts as permanent.
    const Case cases[] = {
        {ENOSPC, kTemporary, 452}, {EDQUOT, kTemporary, 452},       {EIO, kTemporary, 451},
        {EACCES, kTemporary, 451}, {EPERM, kTemporary, 451},        {EROFS, kTemporary, 451},
        {EMFILE, kTemporary, 451}, {ENFILE, kTemporary, 451},       {ENOMEM, kTemporary, 451},
        {ENOENT, kPermanent, 552}, {EEXIST, kPermanent, 552},       {ENOTDIR, kPermanent, 552},
        {EISDIR, kPermanent, 552}, {ENAMETOOLONG, kPermanent, 552}, {ENXIO, kPermanent, 552},
        {0, kPermanent, 552},
    };
    for (const Case& c : cases) {
        const Outcome outcome = DeliveryOutcomeOfError(c.error, "why");
        EXPECT_EQ(outcome.Which(), c.kind) << std::strerror(c.error);
        EXPECT_EQ(outcome.ReplyCode(), c.code) << std::strerror(c.error);
        EXPECT_EQ(outcome.Reason(), "why");
    }
}

// Restores a setting that a test empties (a folder given as nothing).
class SettingRemoved {
  public:
    // The value is copied into a string before the setting is emptied, so putting it back does not
    // rely on the pointer from Get. had_ tells a missing key from one with an empty value, and a
    // null pointer is not handed to the string.
    explicit SettingRemoved(const char* key) : key_(key) {
        const char* value = Settings().Get(key);
        had_ = value != nullptr;
        value_ = had_ ? value : "";
        SetSetting(key, "");
    }
    // Just a key that existed is written back. Setting a key again moves it to the end of the
    // table, as the postmaster letter test shows, so the value returns but not its old place.
    ~SettingRemoved() {
        if (had_) {
            SetSetting(key_.c_str(), value_.c_str());
        }
    }

  private:
    std::string key_;
    std::string value_;
    bool had_ = false;
};

TEST_F(DeliverMessageTest, RefusesWithoutWritingAnything) {
    struct Case {
        const char* name;
        const char* path;
        const char* removedSetting;
    };
    const Case cases[] = {
        {"empty path", "", nullptr},
        {"missing message file", "\\tolvane\\tmp\\missing.txt", nullptr},
        {"HOMEDIR not set", kMessagePath, "HOMEDIR"},
        {"QUEUEDIR not set", kMessagePath, "QUEUEDIR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop, so the setting comes back at the end of each pass, after the
        // checks and before the next case.
        std::unique_ptr<SettingRemoved> removed;
        if (c.removedSetting != nullptr) {
            removed = std::make_unique<SettingRemoved>(c.removedSetting);
        }
        KeyValueFile local;
        KeyValueFile remote;
        // Both tables have a recipient, so a missing HOMEDIR must also keep the queue empty, and a
        // missing QUEUEDIR must also keep alice's mailbox empty.
        Fill(local, {"alice@localhost"});
        Fill(remote, {"remote@example.org"});
        EXPECT_TRUE(DeliverMessage(c.path, local, remote, log_).IsPermanent());
        ExpectNothingDelivered();
    }
    // A null path is refused like an empty one. It stands apart from the table because no setting
    // or recipient is needed for it.
    EXPECT_TRUE(DeliverMessage(nullptr, local_, remote_, log_).IsPermanent());
}

}  // namespace
