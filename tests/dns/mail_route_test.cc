// Where mail for a domain goes, asked of a table zone: MX preference, the implicit MX, the
// null MX, address literals, and how the hosts' answers make up the route and its reason.
#include "server/dns/mail_route.h"

#include <gtest/gtest.h>

#include "server/dns/dns_fake.h"

namespace {

using Result = MailRoute::Result;

// The zone of the cases below. Hosts resolve to 192.0.2.x and 2001:db8::x.
FakeDnsResolver& Zone() {
    static FakeDnsResolver* zone = [] {
        auto* z = new FakeDnsResolver;
        // Preferences out of order in the zone; two hosts share one address.
        z->AddMx("pref.test", 20, "mx2.pref.test");
        z->AddMx("pref.test", 10, "mx1.pref.test");
        z->AddMx("pref.test", 30, "mx3.pref.test");
        z->AddA("mx1.pref.test", "192.0.2.1");
        z->AddAaaa("mx1.pref.test", "2001:db8::1");
        z->AddA("mx2.pref.test", "192.0.2.2");
        z->AddA("mx3.pref.test", "192.0.2.1");
        // No MX: the domain's own address (through a CNAME).
        z->AddA("plain.test", "192.0.2.3");
        z->AddCname("alias.test", "plain.test");
        z->AddMx("null.test", 0, ".");
        z->AddTimeout("slow.test");
        // One host times out, the other answers.
        z->AddMx("half.test", 10, "dead.half.test");
        z->AddMx("half.test", 20, "live.half.test");
        z->AddTimeout("dead.half.test");
        z->AddA("live.half.test", "192.0.2.4");
        // No host with an address: one waits, one has none (the last one's reason is given).
        z->AddMx("none.test", 10, "dead.none.test");
        z->AddMx("none.test", 20, "bare.none.test");
        z->AddTimeout("dead.none.test");
        z->AddName("bare.none.test");
        // No host with an address and none to wait for.
        z->AddMx("gone.test", 10, "missing.gone.test");
        // An MX that names an address, and one only IPv6 reaches.
        z->AddMx("numeric.test", 10, "192.0.2.9");
        z->AddMx("six.test", 10, "mx.six.test");
        z->AddAaaa("mx.six.test", "2001:db8::6");
        z->AddTimeout("mx.six.test", DnsType::A);
        return z;
    }();
    return *zone;
}

TEST(MailRoute, DomainsFindTheirHostsOrTheReason) {
    struct Case {
        const char* domain;
        Result result;
        std::vector<std::string> addresses;
        const char* why;
    } cases[] = {
        {"pref.test", Result::Found, {"192.0.2.1", "2001:db8::1", "192.0.2.2"}, ""},
        {"PLAIN.test.", Result::Found, {"192.0.2.3"}, ""},
        {"alias.test", Result::Found, {"192.0.2.3"}, ""},
        {"null.test", Result::NotFound, {}, "domain accepts no mail (null.test)"},
        {"nowhere.test", Result::NotFound, {}, "host or domain name not found (nowhere.test)"},
        {"slow.test", Result::TryLater, {}, "DNS lookup timed out (slow.test)"},
        {"half.test", Result::Found, {"192.0.2.4"}, ""},
        {"none.test", Result::TryLater, {}, "host has no address (bare.none.test)"},
        {"gone.test", Result::NotFound, {}, "host or domain name not found (missing.gone.test)"},
        {"numeric.test", Result::Found, {"192.0.2.9"}, ""},
        {"six.test", Result::Found, {"2001:db8::6"}, ""},
        {"[192.0.2.7]", Result::Found, {"192.0.2.7"}, ""},
        {"[IPv6:2001:db8::7]", Result::Found, {"2001:db8::7"}, ""},
        {"[2001:db8::7]", Result::NotFound, {}, "address literal not usable ([2001:db8::7])"},
        {"bad..test", Result::NotFound, {}, "host or domain name not found (bad..test)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domain);
        const MailRoute route =
            FindMailRoute(Zone(), c.domain, DnsClock::time_point::max(), nullptr);
        EXPECT_EQ(route.result, c.result);
        EXPECT_EQ(route.addresses, c.addresses);
        EXPECT_EQ(route.why, c.why);
    }
}

TEST(MailRoute, HostAddressesOfTheRelayHost) {
    const auto never = DnsClock::time_point::max();
    MailRoute route = FindHostAddresses(Zone(), "mx1.pref.test", never, nullptr);
    EXPECT_EQ(route.result, Result::Found);
    EXPECT_EQ(route.addresses, (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
    route = FindHostAddresses(Zone(), "2001:db8::5", never, nullptr);
    EXPECT_EQ(route.addresses, std::vector<std::string>{"2001:db8::5"});
    route = FindHostAddresses(Zone(), "relay.nowhere.test", never, nullptr);
    EXPECT_EQ(route.result, Result::NotFound);
    EXPECT_EQ(route.why, "host or domain name not found (relay.nowhere.test)");
}

// Counts the batches asked of the zone.
class BatchCounter : public DnsResolver {
  public:
    std::vector<DnsAnswer> LookupAll(const std::vector<DnsQuery>& queries,
                                     DnsClock::time_point deadline) override {
        batches.push_back(queries.size());
        return Zone().LookupAll(queries, deadline);
    }
    std::vector<std::size_t> batches;
};

TEST(MailRoute, HostsAreAskedTogetherAndEachHostIsOrderedAlone) {
    BatchCounter dns;
    std::vector<std::vector<std::string>> ordered;
    // Puts IPv6 first, as a host with an IPv6 route would.
    const AddressOrder sixFirst = [&](std::vector<std::string>& addresses) {
        ordered.push_back(addresses);
        std::stable_partition(addresses.begin(), addresses.end(), [](const std::string& a) {
            return a.find(':') != std::string::npos;
        });
    };
    const MailRoute route = FindMailRoute(dns, "pref.test", DnsClock::time_point::max(), sixFirst);
    // The MX query, then A and AAAA of the three hosts in one batch.
    EXPECT_EQ(dns.batches, (std::vector<std::size_t>{1, 6}));
    EXPECT_EQ(ordered.size(), 3u);
    // The best host's addresses stay ahead of the next host's, whatever the order within.
    EXPECT_EQ(route.addresses, (std::vector<std::string>{"2001:db8::1", "192.0.2.1", "192.0.2.2"}));
}

}  // namespace
