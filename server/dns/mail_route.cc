#include "server/dns/mail_route.h"

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "common/string_routines.h"

namespace {

using Result = MailRoute::Result;

// A numeric IPv4 or IPv6 address, taken as it stands without a look-up.
bool IsNumericAddress(const std::string& text) {
    in_addr v4;
    in6_addr v6;
    return inet_pton(AF_INET, text.c_str(), &v4) == 1 ||
           inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

// The address inside a domain literal: "[192.0.2.1]" or "[IPv6:2001:db8::1]" (RFC 5321
// 4.1.3). "" when it is no usable literal.
std::string LiteralAddress(const std::string& domain) {
    std::string inner = domain.substr(1, domain.size() - 2);
    in_addr v4;
    in6_addr v6;
    if (inet_pton(AF_INET, inner.c_str(), &v4) == 1) return inner;
    if (inner.size() > 5 && StrNICmp(inner.c_str(), "IPv6:", 5) == 0) {
        inner.erase(0, 5);
        if (inet_pton(AF_INET6, inner.c_str(), &v6) == 1) return inner;
    }
    return {};
}

// An A or AAAA record's 4 or 16 bytes as text; "" for anything else.
std::string AddressText(const std::string& raw) {
    char text[INET6_ADDRSTRLEN];
    const int family = raw.size() == 4 ? AF_INET : raw.size() == 16 ? AF_INET6 : 0;
    if (family == 0 || inet_ntop(family, raw.data(), text, sizeof text) == nullptr) return {};
    return text;
}

void AddUnique(std::vector<std::string>& to, const std::string& address) {
    if (!address.empty() && std::find(to.begin(), to.end(), address) == to.end()) {
        to.push_back(address);
    }
}

std::string NotFoundWhy(const std::string& name) {
    return "host or domain name not found (" + name + ")";
}

std::string FailedWhy(const std::string& name, const DnsAnswer& answer) {
    return answer.timedOut ? "DNS lookup timed out (" + name + ")"
                           : "DNS lookup failed (" + name + "): " + answer.reason;
}

// One host as the system's look-up of both families reports it: its addresses when either
// family has some; else a failed look-up is asked again later; else the host is not there.
MailRoute HostRoute(const std::string& host, const DnsAnswer& four, const DnsAnswer& six,
                    const AddressOrder& order) {
    MailRoute route;
    for (const DnsAnswer* answer : {&four, &six}) {
        for (const std::string& raw : answer->addresses)
            AddUnique(route.addresses, AddressText(raw));
    }
    if (!route.addresses.empty()) {
        if (order) order(route.addresses);
        route.result = Result::Found;
        return route;
    }
    for (const DnsAnswer* answer : {&four, &six}) {
        if (answer->status == DnsAnswer::Status::Failed) {
            route.result = Result::TryLater;
            route.why = FailedWhy(host, *answer);
            return route;
        }
    }
    route.result = Result::NotFound;
    const bool nowhere =
        four.status == DnsAnswer::Status::NoDomain && six.status == DnsAnswer::Status::NoDomain;
    route.why = nowhere ? NotFoundWhy(host) : "host has no address (" + host + ")";
    return route;
}

// The routes of `hosts`, in their order: A and AAAA of every host asked in one batch.
std::vector<MailRoute> HostRoutes(DnsResolver& dns, const std::vector<std::string>& hosts,
                                  DnsClock::time_point deadline, const AddressOrder& order) {
    std::vector<MailRoute> routes(hosts.size());
    std::vector<DnsQuery> queries;
    std::vector<std::size_t> asked;  // the host of each pair of queries
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (IsNumericAddress(hosts[i])) {
            routes[i].result = Result::Found;
            routes[i].addresses.push_back(hosts[i]);
        } else if (!DnsNameUsable(hosts[i])) {
            routes[i].result = Result::NotFound;
            routes[i].why = NotFoundWhy(hosts[i]);
        } else {
            queries.push_back(DnsQuery{hosts[i], DnsType::A});
            queries.push_back(DnsQuery{hosts[i], DnsType::Aaaa});
            asked.push_back(i);
        }
    }
    if (queries.empty()) return routes;
    std::vector<DnsAnswer> answers = dns.LookupAll(queries, deadline);
    answers.resize(queries.size());  // a missing answer is a failed one
    for (std::size_t j = 0; j < asked.size(); ++j) {
        for (DnsAnswer* answer : {&answers[2 * j], &answers[2 * j + 1]}) {
            if (answer->status == DnsAnswer::Status::Failed && answer->reason.empty()) {
                answer->reason = "no answer";
            }
        }
        routes[asked[j]] = HostRoute(hosts[asked[j]], answers[2 * j], answers[2 * j + 1], order);
    }
    return routes;
}

}  // namespace

MailRoute FindHostAddresses(DnsResolver& dns, const std::string& host,
                            DnsClock::time_point deadline, const AddressOrder& order) {
    return HostRoutes(dns, {host}, deadline, order).front();
}

MailRoute FindMailRoute(DnsResolver& dns, const std::string& domain, DnsClock::time_point deadline,
                        const AddressOrder& order) {
    MailRoute route;
    if (domain.size() > 2 && domain.front() == '[' && domain.back() == ']') {
        const std::string literal = LiteralAddress(domain);
        if (literal.empty()) {
            route.result = Result::NotFound;
            route.why = "address literal not usable (" + domain + ")";
            return route;
        }
        route.result = Result::Found;
        route.addresses.push_back(literal);
        return route;
    }
    if (!DnsNameUsable(domain)) {
        route.result = Result::NotFound;
        route.why = NotFoundWhy(domain);
        return route;
    }
    DnsAnswer mx = dns.Lookup(DnsQuery{domain, DnsType::Mx}, deadline);
    switch (mx.status) {
        case DnsAnswer::Status::NoRecord:
            // No MX record: the domain's own address is its mail host (RFC 5321 5.1).
            return FindHostAddresses(dns, domain, deadline, order);
        case DnsAnswer::Status::NoDomain:
            route.result = Result::NotFound;
            route.why = NotFoundWhy(domain);
            return route;
        case DnsAnswer::Status::Failed:
            route.result = Result::TryLater;
            route.why = FailedWhy(domain, mx);
            return route;
        case DnsAnswer::Status::Found:
            break;
    }
    std::stable_sort(mx.mx.begin(), mx.mx.end(),
                     [](const MxHost& a, const MxHost& b) { return a.preference < b.preference; });
    // A single MX "." says the domain takes no mail at all (RFC 7505).
    if (mx.mx.size() == 1 && (mx.mx[0].host.empty() || mx.mx[0].host == ".")) {
        route.result = Result::NotFound;
        route.why = "domain accepts no mail (" + domain + ")";
        return route;
    }
    std::vector<std::string> hosts;
    for (const MxHost& host : mx.mx) hosts.push_back(host.host);
    // Any host with an address makes the route; without one, a host to ask again later
    // makes the whole route wait, and the last host's reason is given.
    route.result = Result::NotFound;
    std::string lastWhy;
    for (const MailRoute& host : HostRoutes(dns, hosts, deadline, order)) {
        if (host.result == Result::Found) {
            for (const std::string& address : host.addresses) AddUnique(route.addresses, address);
            continue;
        }
        if (host.result == Result::TryLater) route.result = Result::TryLater;
        lastWhy = host.why;
    }
    if (!route.addresses.empty()) {
        route.result = Result::Found;
        route.why.clear();
        return route;
    }
    route.why = lastWhy.empty() ? "no usable MX host (" + domain + ")" : lastWhy;
    return route;
}
