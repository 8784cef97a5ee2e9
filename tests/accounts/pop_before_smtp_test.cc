// POP-before-SMTP records: written on login, fresh for the lifetime in whole seconds,
// deleted by the check that finds them expired. Record times are set, never waited for.
#include "server/accounts/pop_before_smtp.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/files.h"

#include "accounts/accounts_fixture.h"

namespace {

// The folder is passed with its closing backslash, so a record's path is folder, address and
// ".pbs" joined, as kRecord spells out.
constexpr const char* kFolder = "\\tolvane\\popauth\\";
constexpr const char* kRecord = "\\tolvane\\popauth\\192.0.2.7.pbs";

class PopBeforeSmtpTest : public AccountsTest {
  protected:
    // The base SetUp must run first: create_directory makes only the last folder of a path, so
    // "tolvane" has to exist already.
    void SetUp() override {
        AccountsTest::SetUp();
        std::filesystem::create_directory(Host("tolvane/popauth"));
    }
    bool RecordExists() const { return ExistsHost("tolvane/popauth/192.0.2.7.pbs"); }
};

// A file with content and a time in 2001 acts as an old login, so the test shows that Record both
// empties an existing file and renews its time.
TEST_F(PopBeforeSmtpTest, RecordIsAnEmptyFileStampedNow) {
    PopBeforeSmtp records;
    WriteHost("tolvane/popauth/192.0.2.7.pbs", "left-over bytes");
    ASSERT_TRUE(platform::SetLastWriteTime(kRecord, 1000000000));

    // Clock readings before and after Record bracket the stamp, so the test holds even when the
    // second changes in between.
    const int64_t before = platform::UnixSeconds();
    ASSERT_TRUE(records.Record(kFolder, "192.0.2.7").Ok());
    EXPECT_EQ(ReadHost("tolvane/popauth/192.0.2.7.pbs"), "");
    int64_t stamped = 0;
    ASSERT_TRUE(platform::GetLastWriteTime(kRecord, stamped));
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, platform::UnixSeconds());
    EXPECT_TRUE(records.Check(kFolder, "192.0.2.7", 1800));
}

// Colons become underscores in the file name, and Check has to map the address the same way to
// find the record again.
TEST_F(PopBeforeSmtpTest, IPv6AddressGivesAPlainFileName) {
    PopBeforeSmtp records;
    ASSERT_TRUE(records.Record(kFolder, "2001:db8::7").Ok());
    EXPECT_TRUE(ExistsHost("tolvane/popauth/2001_db8__7.pbs"));
    EXPECT_TRUE(records.Check(kFolder, "2001:db8::7", 1800));
    // Another address of the same digits is another client.
    EXPECT_FALSE(records.Check(kFolder, "2001:db8::8", 1800));
}

// A record is fresh while its age is at most the lifetime: 1800 seconds after login passes, 1801
// does not, and lifetime 0 still covers the second of the login itself.
TEST_F(PopBeforeSmtpTest, FreshThroughTheLifetimeThenDeleted) {
    PopBeforeSmtp records;
    const int64_t login = 1700000000;
    struct Case {
        const char* name;
        uint32_t lifetime;
        int64_t checkAt;
        bool want;
    };
    const Case cases[] = {
        {"one second after login", 1800, login + 1, true},
        {"exactly the lifetime after", 1800, login + 1800, true},
        {"one second later", 1800, login + 1801, false},
        {"lifetime 0, same second", 0, login, true},
        {"lifetime 0, next second", 0, login + 1, false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(records.Record(kFolder, "192.0.2.7").Ok()) << c.name;
        // Record stamps the current time, so the fixed login time must be set after it. Recording
        // anew in each pass also brings back the file that an expired case deleted.
        ASSERT_TRUE(platform::SetLastWriteTime(kRecord, login)) << c.name;
        EXPECT_EQ(records.CheckAt(kFolder, "192.0.2.7", c.lifetime, c.checkAt), c.want) << c.name;
        EXPECT_EQ(RecordExists(), c.want) << c.name << ": an expired record is deleted";
    }
}

TEST_F(PopBeforeSmtpTest, CheckAgainstTheClock) {
    PopBeforeSmtp records;
    ASSERT_TRUE(records.Record(kFolder, "192.0.2.7").Ok());
    // A second login renews the record: the lifetime counts from the latest one.
    ASSERT_TRUE(platform::SetLastWriteTime(kRecord, platform::UnixSeconds() - 5000));
    ASSERT_TRUE(records.Record(kFolder, "192.0.2.7").Ok());
    EXPECT_TRUE(records.Check(kFolder, "192.0.2.7", 1800));

    // The age is at least 1805 seconds when Check reads the clock, and a slow run only adds to it,
    // so the record cannot count as fresh.
    ASSERT_TRUE(platform::SetLastWriteTime(kRecord, platform::UnixSeconds() - 1805));
    EXPECT_FALSE(records.Check(kFolder, "192.0.2.7", 1800));
    EXPECT_FALSE(RecordExists());
}

TEST_F(PopBeforeSmtpTest, NoRecordNoRelay) {
    PopBeforeSmtp records;
    EXPECT_FALSE(records.Check(kFolder, "198.51.100.1", 1800));
    EXPECT_FALSE(ExistsHost("tolvane/popauth/198.51.100.1.pbs"));
    // A folder named like a record is no login.
    std::filesystem::create_directory(Host("tolvane/popauth/198.51.100.2.pbs"));
    EXPECT_FALSE(records.Check(kFolder, "198.51.100.2", 1800));

    // A missing folder is the admin's to mend; a path that cannot be made never works.
    const Outcome missing = records.Record("\\tolvane\\missing\\", "192.0.2.7");
    EXPECT_TRUE(missing.IsTemporary());
    EXPECT_EQ(missing.Reason(), "No such file or directory");
    EXPECT_FALSE(records.Check("\\tolvane\\missing\\", "192.0.2.7", 1800));
    EXPECT_FALSE(ExistsHost("tolvane/missing"));

    EXPECT_TRUE(records.Record(nullptr, "192.0.2.7").IsPermanent());
    EXPECT_TRUE(records.Record(kFolder, nullptr).IsPermanent());
    EXPECT_FALSE(records.Check(nullptr, "192.0.2.7", 1800));
    EXPECT_FALSE(records.Check(kFolder, nullptr, 1800));

    // The first ".." leads back to the root and the second would leave it. Trying again cannot
    // cure that, hence permanent rather than temporary.
    EXPECT_TRUE(records.Record("\\tolvane\\..\\..\\", "192.0.2.7").IsPermanent());
}

}  // namespace
