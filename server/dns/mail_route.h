// Where mail for a domain goes (RFC 5321 5.1), asked of any DnsResolver: the MX hosts in
// order of preference, each host's IPv4 and IPv6 addresses (A and AAAA, asked together for
// every host at once); without an MX record the domain itself (the implicit MX); a single MX
// "." says the domain takes no mail (RFC 7505). An address literal "[192.0.2.1]" or
// "[IPv6:2001:db8::1]" is taken as it stands, as is a host that is a numeric address.
// Pure apart from the resolver; safe from any thread the resolver is.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "server/dns/dns_resolver.h"

struct MailRoute {
    enum class Result {
        Found,     // `addresses` holds at least one address
        NotFound,  // the domain or host does not exist, has no address, or takes no mail
        TryLater,  // time-out, server failure, refusal: ask again later
    };
    Result result = Result::TryLater;
    // Numeric addresses (IPv4 dotted, IPv6 text) to try, best first and without repeats: for
    // each MX host in preference order its addresses as `order` puts them.
    std::vector<std::string> addresses;
    // Why NotFound or TryLater, for the log and for bounces: "domain accepts no mail
    // (example.org)", "DNS lookup timed out (mx.example.org)" and the like.
    std::string why;
};

// Puts one host's addresses in the order to try them (RFC 6724: OrderDestinations).
using AddressOrder = std::function<void(std::vector<std::string>& addresses)>;

// The route for mail to `domain`. Every look-up ends by `deadline` (and by the resolver's
// own bound).
MailRoute FindMailRoute(DnsResolver& dns, const std::string& domain, DnsClock::time_point deadline,
                        const AddressOrder& order);

// The addresses of one host name (or a numeric address itself), for a host given by name
// (the relay host).
MailRoute FindHostAddresses(DnsResolver& dns, const std::string& host,
                            DnsClock::time_point deadline, const AddressOrder& order);
