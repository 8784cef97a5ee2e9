// The order of one host's addresses (RFC 6724 destination selection), with the source address
// of each destination given by the case instead of the kernel.
#include "server/dns/address_order.h"

#include <map>

#include <gtest/gtest.h>

namespace {

// Apart from the last, each case gives its two addresses in the reverse of the expected order, so
// a list left untouched fails. In the rule 5 case IPv4 wins although IPv6 normally leads, since
// the 2002: source is a 6to4 address whose label differs from its destination's. In the rule 9
// case 2001:db8:1::1 shares 46 bits with its source, 2001:db8:2::1 at least 64.
TEST(AddressOrder, RulesOfDestinationSelection) {
    struct Case {
        const char* rule;
        std::map<std::string, std::string> sources;  // destination -> source; absent: no route
        std::vector<std::string> given;
        std::vector<std::string> ordered;
    } cases[] = {
        {"1: a destination without a route goes last",
         {{"192.0.2.1", "192.0.2.9"}},
         {"2001:db8::1", "192.0.2.1"},
         {"192.0.2.1", "2001:db8::1"}},
        {"6: IPv6 before IPv4 when both are reached",
         {{"192.0.2.1", "192.0.2.9"}, {"2001:db8::1", "2001:db8::9"}},
         {"192.0.2.1", "2001:db8::1"},
         {"2001:db8::1", "192.0.2.1"}},
        {"6: loopback first",
         {{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}},
         {"127.0.0.1", "::1"},
         {"::1", "127.0.0.1"}},
        {"2: a destination of the source's scope first",
         {{"fe80::1", "2001:db8::9"}, {"192.0.2.1", "192.0.2.9"}},
         {"fe80::1", "192.0.2.1"},
         {"192.0.2.1", "fe80::1"}},
        {"5: a destination with the source's label first",
         {{"2001:db8::1", "2002:c000:209::9"}, {"192.0.2.1", "192.0.2.9"}},
         {"2001:db8::1", "192.0.2.1"},
         {"192.0.2.1", "2001:db8::1"}},
        {"9: the longer prefix shared with the source first",
         {{"2001:db8:1::1", "2001:db8:2::9"}, {"2001:db8:2::1", "2001:db8:2::9"}},
         {"2001:db8:1::1", "2001:db8:2::1"},
         {"2001:db8:2::1", "2001:db8:1::1"}},
        {"10: otherwise the order given; text that is no address last",
         {{"192.0.2.2", "192.0.2.9"}, {"192.0.2.1", "192.0.2.9"}},
         {"not-an-address", "192.0.2.2", "192.0.2.1"},
         {"192.0.2.2", "192.0.2.1", "not-an-address"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        // Ordering works in place, so it gets a copy and the const case stays intact.
        std::vector<std::string> addresses = c.given;
        OrderDestinationsFrom(addresses, [&](const std::string& destination) {
            auto found = c.sources.find(destination);
            // An empty source stands for no route, so a destination missing from the map goes
            // behind the reachable ones.
            return found == c.sources.end() ? std::string() : found->second;
        });
        EXPECT_EQ(addresses, c.ordered);
    }
}

// The bad text is given first, so it has to move behind the loopback address for the test to pass.
TEST(AddressOrder, LoopbackIsReachedThroughTheKernel) {
    // 127.0.0.1 always has a route; an address of no family never does.
    std::vector<std::string> addresses = {"bogus", "127.0.0.1"};
    OrderDestinations(addresses);
    // The extra parentheses keep the macro from splitting the braced list at its comma.
    EXPECT_EQ(addresses, (std::vector<std::string>{"127.0.0.1", "bogus"}));
}

}  // namespace
