// Client address lists (RELAYCLIENTS): which client addresses an entry takes in, and which
// entries are refused as malformed.
#include "server/support/client_networks.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct MatchCase {
    const char* list;
    const char* address;
    bool listed;
};

TEST(ClientNetworks, MatchTable) {
    const MatchCase cases[] = {
        // The default list: loopback of both families, and IPv4 loopback seen through an
        // IPv6 socket.
        {kDefaultRelayClients, "127.0.0.1", true},
        {kDefaultRelayClients, "127.45.6.7", true},
        {kDefaultRelayClients, "::1", true},
        {kDefaultRelayClients, "::ffff:127.0.0.1", true},
        {kDefaultRelayClients, "128.0.0.1", false},
        {kDefaultRelayClients, "::2", false},
        {kDefaultRelayClients, "192.0.2.7", false},
        // Single addresses and prefix edges.
        {"192.0.2.7", "192.0.2.7", true},
        {"192.0.2.7", "192.0.2.8", false},
        {"192.0.2.0/24", "192.0.2.255", true},
        {"192.0.2.0/24", "192.0.3.0", false},
        {"10.0.0.0/9", "10.127.255.255", true},
        {"10.0.0.0/9", "10.128.0.0", false},
        {"192.0.2.77/24", "192.0.2.1", true},  // host bits beyond the prefix ignored
        {"0.0.0.0/1", "127.255.255.255", true},
        {"0.0.0.0/1", "128.0.0.0", false},
        {"192.0.2.7/32", "192.0.2.7", true},
        // IPv6 networks; families never match each other, mapped addresses do.
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"2001:db8::/33", "2001:db8:8000::1", false},
        {"fe80::/10", "febf::1", true},
        {"fe80::/10", "fec0::1", false},
        {"2001:db8::/32", "192.0.2.7", false},
        {"192.0.2.0/24", "2001:db8::1", false},
        {"192.0.2.0/24", "::ffff:192.0.2.9", true},
        {"::ffff:192.0.2.0/120", "192.0.2.9", true},
        {"::ffff:192.0.2.0/120", "192.0.3.9", false},
        {"::192.0.2.7", "192.0.2.7", false},  // IPv4-compatible is not mapped
        // Lists: blanks, empty entries, a malformed entry beside a good one.
        {" 192.0.2.7 ,\t198.51.100.0/24 ", "198.51.100.20", true},
        {",,192.0.2.7,,", "192.0.2.7", true},
        {"bogus, 192.0.2.7", "192.0.2.7", true},
        {"", "127.0.0.1", false},
        {nullptr, "127.0.0.1", false},
        // Malformed entries never match anything, least of all everyone.
        {"0.0.0.0/0", "192.0.2.7", false},
        {"::/0", "2001:db8::1", false},
        {"::/0", "192.0.2.7", false},
        {"::ffff:0.0.0.0/96", "192.0.2.7", false},
        {"*", "192.0.2.7", false},
        {"192.0.2.0/", "192.0.2.7", false},
        {"192.0.2.0/33", "192.0.2.7", false},
        {"192.0.2.0/-1", "192.0.2.7", false},
        {"192.0.2.0/+8", "192.0.2.7", false},
        {"192.0.2", "192.0.2.0", false},
        {"192.0.2.7 192.0.2.8", "192.0.2.7", false},
        {"localhost", "127.0.0.1", false},
        // Client texts that are no address match nothing.
        {kDefaultRelayClients, "unknown", false},
        {kDefaultRelayClients, "", false},
        {kDefaultRelayClients, nullptr, false},
    };
    for (const MatchCase& row : cases) {
        EXPECT_EQ(AddressInClientList(row.list, row.address), row.listed)
            << (row.list ? row.list : "(null)") << " / " << (row.address ? row.address : "(null)");
    }
}

TEST(ClientNetworks, MalformedEntriesAreNamedAsWritten) {
    EXPECT_EQ(MalformedClientEntries(kDefaultRelayClients), std::vector<std::string>{});
    EXPECT_EQ(MalformedClientEntries(""), std::vector<std::string>{});
    EXPECT_EQ(MalformedClientEntries(
                  " 192.0.2.0/24, 10.0.0.0/99 ,,0.0.0.0/0, *, ::1, fe80::1%eth0, 2001:db8::/64"),
              (std::vector<std::string>{"10.0.0.0/99", "0.0.0.0/0", "*", "fe80::1%eth0"}));
}

}  // namespace
