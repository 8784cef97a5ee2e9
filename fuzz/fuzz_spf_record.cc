// SPF records and DNS replies from outside: the input's first line is the SPF record of the
// sender's domain, the next lines the records of i1.example.org, i2.example.org, ... (which
// the first may include or redirect to); the check runs for an IPv4 and an IPv6 client on
// a table DNS. The whole input is also read as a DNS reply. Every check must end (the limits
// bound its look-ups) with one of the seven results, and a reply either parses or is refused.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/dns/dns_cares.h"
#include "server/dns/dns_fake.h"
#include "server/mailauth/spf_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    FakeDnsResolver dns;
    std::size_t start = 0;
    for (int i = 0; i < 8 && start <= input.size(); ++i) {
        std::size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        const std::string line = input.substr(start, end - start);
        dns.AddTxt(i == 0 ? "example.org" : "i" + std::to_string(i) + ".example.org", line);
        if (i == 0) {
            std::string error;
            (void)SpfRecordValid(line, error);
        }
        start = end + 1;
    }
    dns.AddA("example.org", "192.0.2.1");
    dns.AddAaaa("example.org", "2001:db8::1");
    dns.AddMx("example.org", 10, "mx.example.org");
    dns.AddA("mx.example.org", "192.0.2.2");
    dns.AddPtr("1.2.0.192.in-addr.arpa", "example.org");
    dns.AddTimeout("slow.example.org");

    for (const char* client : {"192.0.2.1", "2001:db8::1"}) {
        SpfRequest request{client, "helo.example.net", "first.last@example.org", "mx.test"};
        const SpfOutcome outcome = CheckSpf(dns, request);
        if (SpfResultName(outcome.result)[0] == '\0') std::abort();
    }
    // Terms that look up are capped at 10, each with at most 10 names plus its own look-up,
    // explanations and %{p} a few more.
    if (dns.QueryCount() > 2 * 160) {
        std::fprintf(stderr, "SPF check asked %zu questions\n", dns.QueryCount());
        std::abort();
    }

    DnsAnswer answer;
    for (DnsType type : {DnsType::A, DnsType::Txt, DnsType::Mx, DnsType::Ptr, DnsType::Aaaa}) {
        (void)ParseDnsReply(data, size, DnsQuery{"example.org", type}, answer);
    }
    return 0;
}
