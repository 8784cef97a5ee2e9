/*
 * Checks how configuration text becomes the settings for sending mail to other hosts, and how the
 * wait between attempts grows. The loading tests fill a key and value table, build a configuration
 * from it, and compare the loaded fields or the error text. Each table names a queue folder first,
 * since loading fails when that is empty. Host and port parsing is tested on its own and shows
 * again in the relay and DNS server settings.
 */
#include "rundle/remote_settings.h"

#include <string>

#include <gtest/gtest.h>

#include "common/key_value_table.h"

#include "server/runtime/config.h"

namespace {

// The port is optional and falls back to the 25 passed in; a given one must be a whole number from
// 1 to 65535. An IPv6 address needs brackets, because in 2001:db8::5:25 the last group could be
// either part of the address or a port. An IPv4 address may have them too.
TEST(ParseHostAndPort, Forms) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        unsigned short port;
    } cases[] = {
        {"smtp.example.net", true, "smtp.example.net", 25},
        {"smtp.example.net:587", true, "smtp.example.net", 587},
        {"10.0.0.1:2525", true, "10.0.0.1", 2525},
        {"[10.0.0.1]:26", true, "10.0.0.1", 26},
        {"[::1]:2525", true, "::1", 2525},
        {"[2001:db8::5]", true, "2001:db8::5", 25},
        {"::1", false, "", 0},
        {"2001:db8::5:25", false, "", 0},
        {"host:65535", true, "host", 65535},
        {"host:65536", false, "", 0},
        {"host:0", false, "", 0},
        {"host:", false, "", 0},
        {"host:25x", false, "", 0},
        {":25", false, "", 0},
        {"", false, "", 0},
        {"two words", false, "", 0},
        {"[10.0.0.1", false, "", 0},
        {"[10.0.0.1]x", false, "", 0},
    };
    for (const Case& c : cases) {
        HostAndPort got;
        EXPECT_EQ(ParseHostAndPort(c.text, 25, got), c.ok) << c.text;
        // On failure only the return value counts; nothing is expected of the contents of got.
        if (c.ok) {
            EXPECT_EQ(got.host, c.host) << c.text;
            EXPECT_EQ(got.port, c.port) << c.text;
        }
    }
}

TEST(LoadRemoteSettings, RelayAndDefaults) {
    KeyValueTable table;
    table.Set("QUEUEDIR", "\\tolvane\\queue\\");
    RemoteSettings s;
    std::string error;
    ASSERT_TRUE(LoadRemoteSettings(*MakeConfig(table), s, error)) << error;
    EXPECT_FALSE(s.useRelay);
    EXPECT_EQ(s.remoteSmtpPort, 25);
    EXPECT_EQ(s.retryInterval, 300u);
    EXPECT_EQ(s.me, "localhost");

    table.Set("RELAYHOST", "relay.isp.example:587");
    table.Set("RELAYUSER", "me");
    table.Set("RELAYPASSWORD", "hunter2");
    table.Set("DNSSERVER", "127.0.0.1");
    // The same settings object is loaded a second time, so values from the first load have to give
    // way to the new ones.
    ASSERT_TRUE(LoadRemoteSettings(*MakeConfig(table), s, error)) << error;
    EXPECT_TRUE(s.useRelay);
    EXPECT_EQ(s.relay.host, "relay.isp.example");
    EXPECT_EQ(s.relay.port, 587);
    EXPECT_EQ(s.relayPassword, "hunter2");
    // The DNS server is kept as one string with its port: 53 is added when none is given, and an
    // IPv6 address keeps its brackets so that the port can still be told apart.
    EXPECT_EQ(s.dnsServer, "127.0.0.1:53");

    table.Set("DNSSERVER", "[::1]:5353");
    ASSERT_TRUE(LoadRemoteSettings(*MakeConfig(table), s, error)) << error;
    EXPECT_EQ(s.dnsServer, "[::1]:5353");
}

// Port 465 means TLS from the first byte and other ports do not, unless the setting says
// otherwise: "No" wins over port 465, and "yes" turns it on for 4650.
TEST(LoadRemoteSettings, ImplicitTlsByPortOrSetting) {
    const struct {
        const char* relay;
        const char* setting;  // RELAYIMPLICITTLS, null: not set
        bool implicit;
    } cases[] = {
        {"smtp.isp.example:465", nullptr, true}, {"smtp.isp.example:587", nullptr, false},
        {"smtp.isp.example", nullptr, false},    {"smtp.isp.example:4650", "yes", true},
        {"smtp.isp.example:465", "No", false},   {"[2001:db8::1]:465", nullptr, true},
    };
    for (const auto& c : cases) {
        KeyValueTable table;
        table.Set("QUEUEDIR", "\\tolvane\\queue\\");
        table.Set("RELAYHOST", c.relay);
        // Leaving the key out, rather than setting it empty, is what lets the port decide.
        if (c.setting != nullptr) table.Set("RELAYIMPLICITTLS", c.setting);
        RemoteSettings s;
        std::string error;
        ASSERT_TRUE(LoadRemoteSettings(*MakeConfig(table), s, error)) << error;
        EXPECT_EQ(s.relayImplicitTls, c.implicit) << c.relay << " " << (c.setting ? c.setting : "");
        // The hint names the setting that fits the other way of speaking to the host.
        EXPECT_NE(RelayHostHint(s, !c.implicit)
                      .find(c.implicit ? "RELAYIMPLICITTLS No" : "RELAYIMPLICITTLS Yes"),
                  std::string::npos)
            << c.relay;
    }
}

// The two concurrency limits are held between 1 and 500. Messages per connection has the same
// lower bound but is not cut to 500: 4000000000 comes through whole, which is more than a signed
// 32-bit number can hold.
TEST(LoadRemoteSettings, ConversationLimits) {
    const struct {
        const char* concurrency;
        const char* perHost;
        const char* perConnection;
        uint32_t wantConcurrency, wantPerHost, wantPerConnection;
    } cases[] = {
        {nullptr, nullptr, nullptr, 40, 20, 100},
        {"1", "1", "1", 1, 1, 1},
        {"0", "0", "0", 1, 1, 1},  // none at all would never deliver
        {"64", "8", "1000", 64, 8, 1000},
        {"100000", "100000", "4000000000", 500, 500, 4000000000u},  // threads stay few
    };
    for (const auto& c : cases) {
        KeyValueTable table;
        table.Set("QUEUEDIR", "\\tolvane\\queue\\");
        if (c.concurrency) table.Set("REMOTECONCURRENCY", c.concurrency);
        if (c.perHost) table.Set("REMOTEHOSTCONCURRENCY", c.perHost);
        if (c.perConnection) table.Set("REMOTEMESSAGESPERCONNECTION", c.perConnection);
        RemoteSettings s;
        std::string error;
        ASSERT_TRUE(LoadRemoteSettings(*MakeConfig(table), s, error)) << error;
        const std::string name = c.concurrency ? c.concurrency : "defaults";
        EXPECT_EQ(s.concurrency, c.wantConcurrency) << name;
        EXPECT_EQ(s.hostConcurrency, c.wantPerHost) << name;
        EXPECT_EQ(s.messagesPerConnection, c.wantPerConnection) << name;
    }
}

TEST(LoadRemoteSettings, UnreadableSettingsAreRefusedByName) {
    const struct {
        const char* key;
        const char* value;
    } bad[] = {{"RELAYHOST", "relay:99999"},
               {"DNSSERVER", "a b"},
               {"REMOTESMTPPORT", "0"},
               {"QUEUEDIR", ""}};
    for (const auto& b : bad) {
        KeyValueTable table;
        table.Set("QUEUEDIR", "\\tolvane\\queue\\");
        table.Set("RELAYPASSWORD", "hunter2");
        // Set last, so that in the QUEUEDIR case the empty value replaces the good one from above.
        table.Set(b.key, b.value);
        RemoteSettings s;
        std::string error;
        EXPECT_FALSE(LoadRemoteSettings(*MakeConfig(table), s, error)) << b.key;
        EXPECT_NE(error.find(b.key), std::string::npos) << error;
        // The password is in the table every time, so an error that quoted it would be caught
        // whichever key is at fault.
        EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
    }
}

// The wait is the interval doubled for each attempt after the first: 300 at attempt 4 gives 300 *
// 8 = 2400, and at attempt 8 it would be 300 * 128 = 38400, above the limit of 21600 seconds.
TEST(RetryDelay, DoublesUpToSixHours) {
    EXPECT_EQ(RetryDelay(300, 1), 300u);
    EXPECT_EQ(RetryDelay(300, 2), 600u);
    EXPECT_EQ(RetryDelay(300, 4), 2400u);
    EXPECT_EQ(RetryDelay(300, 8), 21600u);  // 38400 capped
    // The count can be far larger than the width of any integer, so the doubling has to stop at
    // the limit; a plain shift by it would be undefined.
    EXPECT_EQ(RetryDelay(300, 4000000000u), 21600u);
    EXPECT_EQ(RetryDelay(0, 5), 0u);
    EXPECT_EQ(RetryDelay(86400, 3), 86400u);  // a longer interval is kept as it is
}

}  // namespace
