// SYSLOGPORT: which values move the log target, and that a client made before the
// settings were read follows it; SYSLOGLEVEL: which values set the send level.
#include "server/log/syslog_port_setting.h"

#include <string>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "common/key_value_table.h"
#include "common/socket_base.h"

#include "server/log/syslog_client.h"

namespace {

TEST(SyslogPortSetting, OnlyAPortMovesTheTarget) {
    const struct {
        const char* value;  // null: no SYSLOGPORT entry
        bool applied;
        unsigned short port;
    } cases[] = {
        {nullptr, false, 514},
        {"", false, 514},
        {"0", false, 514},
        {"65536", false, 514},
        {"x5514", false, 514},
        {" 5514", false, 514},
        {"5514", true, 5514},
        {"65535", true, 65535},
        {"1", true, 1},
        {"2525abc", true, 2525},  // leading digits count, as for every number setting
        {"off", true, SyslogClient::kNoDatagrams},
        {"OFF", true, SyslogClient::kNoDatagrams},
        {"of", false, 514},
    };
    for (const auto& c : cases) {
        SyslogClient::SetTargetPort(514);
        KeyValueTable settings;
        if (c.value != nullptr) {
            ASSERT_TRUE(settings.Set("SYSLOGPORT", c.value));
        }
        SyslogClient client;
        EXPECT_EQ(ApplySyslogPortSetting(client, settings), c.applied)
            << (c.value ? c.value : "(none)");
        EXPECT_EQ(SyslogClient::TargetPort(), c.port) << (c.value ? c.value : "(none)");
    }
    SyslogClient::SetTargetPort(514);
}

TEST(SyslogLevelSetting, OneDigitSetsTheLevelAnythingElseSendsEveryLine) {
    const struct {
        const char* value;  // null: no SYSLOGLEVEL entry
        unsigned level;
    } cases[] = {
        {nullptr, 7}, {"", 7},   {"0", 0},  {"6", 6},  {"7", 7},
        {"8", 7},     {"-1", 7}, {"06", 7}, {"6 ", 7}, {"info", 7},
    };
    for (const auto& c : cases) {
        SyslogClient::SetSendLevel(3);
        KeyValueTable settings;
        if (c.value != nullptr) {
            ASSERT_TRUE(settings.Set("SYSLOGLEVEL", c.value));
        }
        EXPECT_EQ(ApplySyslogLevelSetting(settings), c.level) << (c.value ? c.value : "(none)");
        EXPECT_EQ(SyslogClient::SendLevel(), c.level) << (c.value ? c.value : "(none)");
    }
    // The port's setter applies the level too: rundle reads both through it.
    KeyValueTable settings;
    ASSERT_TRUE(settings.Set("sysloglevel", "4"));
    SyslogClient client;
    EXPECT_FALSE(ApplySyslogPortSetting(client, settings));
    EXPECT_EQ(SyslogClient::SendLevel(), 4u);
    SyslogClient::SetSendLevel(7);
}

TEST(SyslogPortSetting, RetargetsTheClientMadeBefore) {
    SocketBase receiver{SOCK_DGRAM};
    ASSERT_EQ(receiver.Bind(0), 0);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(receiver.Handle(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    receiver.SetTimeout(10, 0);

    SyslogClient::SetTargetPort(514);
    SyslogClient client;  // like the process log: made before the settings are read
    KeyValueTable settings;
    ASSERT_TRUE(settings.Set("syslogport", std::to_string(ntohs(address.sin_port)).c_str()));
    ASSERT_TRUE(ApplySyslogPortSetting(client, settings));
    client.Log("moved", 6);

    char buffer[512];
    const int got = receiver.Receive(buffer, sizeof buffer);
    SyslogClient::SetTargetPort(514);
    ASSERT_GT(got, 0);
    EXPECT_NE(std::string(buffer, static_cast<size_t>(got)).find(" moved"), std::string::npos);
}

}  // namespace
