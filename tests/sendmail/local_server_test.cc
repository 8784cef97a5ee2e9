// Where sendmail looks for the server: the root it chooses and what it reads there.
#include "sendmail/local_server.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "sendmail/sender_trust.h"

namespace {

using List = std::vector<std::string>;

// The option wins over the variable, and the variable over the packaged default. An empty variable
// counts as not set. The flag tells whether the root was named by option or variable; it is true
// before the default case runs, so the function has to write false itself.
TEST(LocalServer, RootFromOptionVariableOrPackagedDefault) {
    bool named = false;
    setenv("TOLVANE_ROOT", "/srv/from-variable", 1);
    EXPECT_EQ(ChooseSendmailRoot("/srv/from-option", named), "/srv/from-option");
    EXPECT_TRUE(named);
    EXPECT_EQ(ChooseSendmailRoot(nullptr, named), "/srv/from-variable");
    EXPECT_TRUE(named);
    setenv("TOLVANE_ROOT", "", 1);
    EXPECT_EQ(ChooseSendmailRoot(nullptr, named), "/var/lib/brevlin");
    EXPECT_FALSE(named);
    // Also leaves the process without the variable for tests that run later.
    unsetenv("TOLVANE_ROOT");
    EXPECT_EQ(ChooseSendmailRoot(nullptr, named), "/var/lib/brevlin");
}

class LocalServerConfig : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters
        // in place.
        char pattern[] = "/tmp/brevlin-sendmail-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        std::filesystem::create_directories(root_ + "/tolvane");
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    void WriteConfig(const std::string& text) {
        // Binary mode keeps the line ends exactly as given. The temporary stream closes at the end
        // of the statement, so the text is on disk before FindLocalServer reads it.
        std::ofstream(root_ + "/tolvane/config.txt", std::ios::binary) << text;
    }
    std::string root_;
};

TEST_F(LocalServerConfig, Table) {
    struct Row {
        const char* config;  // null: no config.txt
        List addresses;
        unsigned short port;
    };
    // A value the server does not take (a port out of range) keeps its built-in value for
    // sendmail too: both find the same port. The server listens on IPv4 and IPv6 by default,
    // so sendmail tries the loopback address of each.
    const Row rows[] = {
        {nullptr, {"127.0.0.1", "::1"}, 25},
        {"ME example.org\r\n", {"127.0.0.1", "::1"}, 25},
        {"SMTPPORT 2525\r\n", {"127.0.0.1", "::1"}, 2525},
        {"SMTPPORT 2525\r\nLISTENADDRESS ::\r\n", {"::1"}, 2525},
        {"SMTPPORT 2525\r\nLISTENADDRESS 0.0.0.0\r\n", {"127.0.0.1"}, 2525},
        {"LISTENADDRESS 192.0.2.7, [::]\r\n", {"192.0.2.7", "::1"}, 25},
        {"SMTPPORT none\r\n", {"127.0.0.1", "::1"}, 25},
        {"SMTPPORT 70000\r\n", {"127.0.0.1", "::1"}, 25},
    };
    for (const Row& row : rows) {
        // Removes the file of the previous row, so that a row with a null config really runs
        // without one. Removing a file that does not exist is no error.
        std::filesystem::remove(root_ + "/tolvane/config.txt");
        if (row.config != nullptr) WriteConfig(row.config);
        const char* shown = row.config ? row.config : "(none)";
        const LocalServer server = FindLocalServer(root_);
        EXPECT_EQ(server.addresses, row.addresses) << shown;
        EXPECT_EQ(server.port, row.port) << shown;
        // An empty path is how the caller learns that no config.txt was found.
        EXPECT_EQ(server.configPath.empty(), row.config == nullptr) << shown;
    }
}

// The list of trusted users counts only if nobody but root can change it. Write permission for
// group (0664) or others (0646) on the file rules it out, and so does a folder open to others
// without the sticky bit (0777), since there the file could be replaced.
TEST_F(LocalServerConfig, TrustedUsersOnlyFromAFileOnlyAdminsCanWrite) {
    WriteConfig("SENDMAILTRUSTEDUSERS daemon, backup\r\n");
    const std::string folder = root_ + "/tolvane";
    struct Row {
        unsigned fileMode;
        unsigned folderMode;
        bool used;  // when run as root (the file's owner then is root)
    };
    const Row rows[] = {
        {0644, 0755, true},  {0600, 01777, true},  // sticky: others cannot move config.txt away
        {0664, 0755, false}, {0646, 0755, false}, {0644, 0777, false},
    };
    for (const Row& row : rows) {
        std::filesystem::permissions(folder + "/config.txt", std::filesystem::perms(row.fileMode));
        std::filesystem::permissions(folder, std::filesystem::perms(row.folderMode));
        const LocalServer server = FindLocalServer(root_);
        // The file belongs to whoever runs the test. Without root the owner is wrong in all rows,
        // so the list must then be ignored even where the modes are strict enough.
        const bool used = row.used && geteuid() == 0;
        EXPECT_EQ(server.trustedUsers, used ? "daemon, backup" : "") << row.fileMode;
        // The notice has to say "is not used" exactly when the list is dropped, so that an ignored
        // setting does not go unnoticed.
        EXPECT_EQ(server.trustNotice.find("is not used") != std::string::npos, !used)
            << row.fileMode << " " << row.folderMode;
    }
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
}

// A configured list replaces the default pair instead of adding to it, so root is not trusted when
// only daemon is listed. User names are compared with case. For an own address the domain ignores
// case but the part before the @ does not, and a bare user name counts as own.
TEST(SenderTrust, ListsAndOwnAddresses) {
    EXPECT_EQ(TrustedUsers(nullptr), (List{"root", "brevlin"}));
    EXPECT_EQ(TrustedUsers(" "), (List{"root", "brevlin"}));
    EXPECT_EQ(TrustedUsers("daemon,backup  www-data"), (List{"daemon", "backup", "www-data"}));
    EXPECT_TRUE(IsTrustedUser("backup", TrustedUsers("daemon,backup")));
    EXPECT_FALSE(IsTrustedUser("Backup", TrustedUsers("daemon,backup")));
    EXPECT_FALSE(IsTrustedUser("root", TrustedUsers("daemon")));
    EXPECT_TRUE(IsOwnAddress("alice@Mail.Example.org", "alice", "mail.example.org"));
    EXPECT_TRUE(IsOwnAddress("alice", "alice", "mail.example.org"));
    for (const char* other :
         {"Alice@mail.example.org", "alice@example.org", "alice2@mail.example.org",
          "xalice@mail.example.org", "", "postmaster@mail.example.org"}) {
        EXPECT_FALSE(IsOwnAddress(other, "alice", "mail.example.org")) << other;
    }
}

}  // namespace
