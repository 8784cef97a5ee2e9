// Where sendmail looks for the server: the root it chooses and what it reads there.
#include "sendmail/local_server.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using List = std::vector<std::string>;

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
    unsetenv("TOLVANE_ROOT");
    EXPECT_EQ(ChooseSendmailRoot(nullptr, named), "/var/lib/brevlin");
}

class LocalServerConfig : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/brevlin-sendmail-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        std::filesystem::create_directories(root_ + "/tolvane");
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    void WriteConfig(const std::string& text) {
        std::ofstream(root_ + "/tolvane/config.txt", std::ios::binary) << text;
    }
    std::string root_;
};

TEST_F(LocalServerConfig, Table) {
    struct Row {
        const char* config;  // null: no config.txt
        bool ok;
        List addresses;
        unsigned short port;
    };
    const Row rows[] = {
        {nullptr, true, {"127.0.0.1"}, 25},
        {"ME example.org\r\n", true, {"127.0.0.1"}, 25},
        {"SMTPPORT 2525\r\n", true, {"127.0.0.1"}, 2525},
        {"SMTPPORT 2525  \r\n", true, {"127.0.0.1"}, 2525},
        {"SMTPPORT 2525\r\nLISTENADDRESS ::\r\n", true, {"::1"}, 2525},
        {"LISTENADDRESS 192.0.2.7, [::]\r\n", true, {"192.0.2.7", "::1"}, 25},
        {"SMTPPORT none\r\n", false, {}, 0},
        {"SMTPPORT 70000\r\n", false, {}, 0},
    };
    for (const Row& row : rows) {
        std::filesystem::remove(root_ + "/tolvane/config.txt");
        if (row.config != nullptr) WriteConfig(row.config);
        LocalServer server;
        std::string error;
        const char* shown = row.config ? row.config : "(none)";
        ASSERT_EQ(FindLocalServer(root_, server, error), row.ok) << shown;
        if (!row.ok) {
            EXPECT_NE(error.find("is not a port"), std::string::npos) << shown;
            continue;
        }
        EXPECT_EQ(server.addresses, row.addresses) << shown;
        EXPECT_EQ(server.port, row.port) << shown;
        EXPECT_EQ(server.configPath.empty(), row.config == nullptr) << shown;
    }
}

}  // namespace
