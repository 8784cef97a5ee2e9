/*
 * Finds the address that outgoing mail leaves from and prints how DNS presents it to receivers.
 * SendingAddress picks the address; ReportSendingAddress parses it, gets one resolver and uses
 * that for the PTR lookup, the forward lookups and the SPF check, in that order. The order matters
 * because the names in the PTR answer feed both the forward lookups and the HELO name given to
 * SPF. Without an address or a resolver the report ends early; later problems are only counted.
 */
#include "server/core/sending_address_check.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "server/runtime/config.h"
#include "server/runtime/host_and_port.h"
#include "server/runtime/listen_addresses.h"
#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"
#include "server/dns/address_order.h"
#include "server/dns/process_resolver.h"
#include "server/mailauth/spf_check.h"
#include "server/mailauth/spf_macro.h"

namespace {

// Zero and anything above 3600 fall back to 30 seconds: 3600 is kept, 3601 becomes 30.
uint32_t QueryTimeout() {
    const uint32_t seconds = CurrentConfig().dnsQueryTimeout.count();
    return seconds == 0 || seconds > 3600 ? 30 : seconds;
}

std::string NameWithoutDot(std::string name) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

}  // namespace

// `why` is not touched when a listed address is returned, so test the result for empty, not `why`.
std::string SendingAddress(std::string& why) {
    for (const std::string& address : CurrentConfig().listenAddresses) {
        if (address != "0.0.0.0" && address != "::") return address;
    }
    // Documentation addresses (RFC 5737, RFC 3849): routed like any address outside.
    std::string text = RouteSourceAddress("192.0.2.1", why);
    // IPv6 is tried only when IPv4 gives no source address, so a host with both is judged by its
    // IPv4 address.
    if (text.empty()) text = RouteSourceAddress("2001:db8::1", why);
    return text;
}

// An early return of 1 means the checks could not run. Otherwise the count is 0 to 2: the PTR and
// forward steps add at most one between them, since without a PTR name there is nothing to look up
// forward, and SPF can add the other.
int ReportSendingAddress(FILE* out) {
    std::string why;
    const std::string address = SendingAddress(why);
    if (address.empty()) {
        std::fprintf(out, "Sending address: none found (%s): no route to the outside.\n",
                     why.c_str());
        return 1;
    }
    SpfAddress parsed;
    if (!SpfAddress::Parse(address, parsed)) {
        std::fprintf(out, "Sending address %s: not an address.\n", address.c_str());
        return 1;
    }
    std::string server;
    // A DNSSERVER that is not ip[:port] is never taken (the settings report names it).
    if (CurrentConfig().dnsServer) server = NameServerText(*CurrentConfig().dnsServer);
    std::string error;
    const std::shared_ptr<DnsResolver> resolver = ProcessDnsResolver(server, QueryTimeout(), error);
    if (resolver == nullptr) {
        std::fprintf(out, "Sending address not checked: %s\n", error.c_str());
        return 1;
    }
    DnsResolver& dns = *resolver;
    std::fprintf(out, "Sending address %s (asking %s):\n", address.c_str(),
                 server.empty() ? "the system's name servers" : server.c_str());
    int problems = 0;

    // Reverse DNS, then the way back.
    const DnsAnswer ptr = dns.Lookup({parsed.ReverseName(), DnsType::Ptr});
    // Stays empty when the lookup fails or finds nothing; the HELO choice further down relies on
    // that.
    std::vector<std::string> names;
    if (ptr.status == DnsAnswer::Status::Failed) {
        std::fprintf(out, "PTR record for %s: lookup failed: %s\n", address.c_str(),
                     ptr.reason.c_str());
        ++problems;
    } else if (ptr.names.empty()) {
        std::fprintf(out,
                     "PTR record for %s: missing (receivers distrust mail from an address "
                     "without a name)\n",
                     address.c_str());
        ++problems;
    } else {
        for (const std::string& name : ptr.names) names.push_back(NameWithoutDot(name));
        std::fprintf(out, "PTR record for %s: OK (%s)\n", address.c_str(), names[0].c_str());
        bool confirmed = false;
        for (const std::string& name : names) {
            const DnsAnswer forward = dns.Lookup({name, parsed.v6 ? DnsType::Aaaa : DnsType::A});
            for (const std::string& raw : forward.addresses) {
                // Both sides are compared in the form Text() gives, not in the spelling
                // LISTENADDRESS used.
                if (SpfAddress::FromBytes(raw).Text() == parsed.Text()) confirmed = true;
            }
            if (confirmed) {
                std::fprintf(out, "Forward confirmation of %s: OK\n", name.c_str());
                break;
            }
        }
        if (!confirmed) {
            std::fprintf(out, "Forward confirmation of %s: its %s records do not hold %s\n",
                         names[0].c_str(), parsed.v6 ? "AAAA" : "A", address.c_str());
            ++problems;
        }
    }

    // SPF of the server's own domain, as a receiver checks mail from postmaster@ME.
    const std::string domain = CurrentConfig().me;
    SpfRequest request;
    request.client = address;
    // The first PTR name serves as HELO even when its forward confirmation failed; ME stands in
    // when there is no name.
    request.helo = names.empty() ? domain : names[0];
    request.mailFrom = "postmaster@" + domain;
    request.receiver = domain;
    SpfOptions options;
    options.timeLimit = std::chrono::seconds(QueryTimeout());
    const SpfOutcome spf = CheckSpf(dns, request, options);
    // Anything but pass counts as a problem, including a domain that publishes no SPF record.
    if (spf.result == SpfResult::Pass) {
        std::fprintf(out, "SPF of %s for %s: OK\n", domain.c_str(), address.c_str());
    } else {
        std::fprintf(out, "SPF of %s for %s: %s (%s)\n", domain.c_str(), address.c_str(),
                     SpfResultName(spf.result), spf.reason.c_str());
        ++problems;
    }
    return problems;
}
