/*
 * Sorts destination addresses so that the best one to try comes first, by the rules of RFC 6724.
 * OrderDestinationsFrom turns each text and the source address found for it into 16 bytes, then
 * sorts with Before, which weighs scope, policy table and shared prefix. OrderDestinations
 * supplies RouteSourceAddress as the lookup, which asks the system's routing without sending
 * anything. An address without a source stays in the list, behind those that have one.
 */
#include "server/dns/address_order.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Bytes = std::array<unsigned char, 16>;  // IPv6, or IPv4 mapped (::ffff:a.b.c.d)

// The values of the IPv6 multicast scope field, so they compare directly with the one Scope reads
// from a multicast address. A smaller number is a narrower scope, which rule 8 relies on.
constexpr int kScopeLink = 0x2;
constexpr int kScopeSite = 0x5;
constexpr int kScopeGlobal = 0xe;

bool ToBytes(const std::string& text, Bytes& bytes) {
    in_addr four;
    if (inet_pton(AF_INET, text.c_str(), &four) == 1) {
        bytes.fill(0);
        bytes[10] = bytes[11] = 0xff;
        std::memcpy(bytes.data() + 12, &four, 4);
        return true;
    }
    return inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1;
}

bool IsMapped(const Bytes& a) {
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a.data(), prefix, 12) == 0;
}

// The number of leading bits `a` and `b` share, at most `limit`.
int CommonBits(const Bytes& a, const Bytes& b, int limit = 128) {
    int bits = 0;
    for (int i = 0; i < 16 && bits < limit; ++i) {
        const unsigned char x = a[i] ^ b[i];
        if (x == 0) {
            bits += 8;
            continue;
        }
        // Counts the equal bits above the first difference: 0x20 and 0x28 differ by 0x08, which
        // adds 4.
        for (int bit = 7; bit >= 0 && !(x >> bit & 1); --bit) ++bits;
        break;
    }
    // Whole bytes can overshoot: with a limit of 10, two equal bytes count 16 and are cut to 10.
    return std::min(bits, limit);
}

bool InPrefix(const Bytes& a, const char* prefix, int length) {
    Bytes p{};
    inet_pton(AF_INET6, prefix, p.data());
    // Length 0 holds for every address, so the "::" row of length 0 is the catch-all.
    return CommonBits(a, p, length) >= length;
}

// RFC 6724 3.1 and 3.2.
int Scope(const Bytes& a) {
    if (IsMapped(a)) {
        // Loopback and 169.254.x.x count as link scope; private ranges such as 10.x.x.x count as
        // global.
        const bool link = a[12] == 127 || (a[12] == 169 && a[13] == 254);
        return link ? kScopeLink : kScopeGlobal;
    }
    if (a[0] == 0xff) return a[1] & 0x0f;  // multicast: its own scope field
    if (InPrefix(a, "::1", 128) || InPrefix(a, "fe80::", 10)) return kScopeLink;
    if (InPrefix(a, "fec0::", 10)) return kScopeSite;
    return kScopeGlobal;
}

// A higher precedence is tried earlier; the label only matters by being equal or not between a
// destination and its source.
struct Policy {
    const char* prefix;
    int length;
    int precedence;
    int label;
};

// The default policy table of RFC 6724 2.1, longest prefixes first.
constexpr Policy kPolicies[] = {
    {"::1", 128, 50, 0},   {"::ffff:0:0", 96, 35, 4}, {"::", 96, 1, 3},
    {"2001::", 32, 5, 5},  {"2002::", 16, 30, 2},     {"3ffe::", 16, 1, 12},
    {"fec0::", 10, 1, 11}, {"fc00::", 7, 3, 13},      {"::", 0, 40, 1},
};

const Policy& PolicyOf(const Bytes& a) {
    // The first match wins, so the table order matters: ::1 also lies in ::/96 and would get
    // precedence 1 instead of 50 if that row came first.
    for (const Policy& policy : kPolicies) {
        if (InPrefix(a, policy.prefix, policy.length)) return policy;
    }
    return kPolicies[std::size(kPolicies) - 1];
}

// `address` has meaning only when `valid` is set, and `source` only when `routed` is; `given` is
// the position in the caller's list.
struct Destination {
    std::string text;
    std::size_t given = 0;
    bool valid = false;
    bool routed = false;
    Bytes address{};
    Bytes source{};
};

// True when `a` is to be tried before `b`.
bool Before(const Destination& a, const Destination& b) {
    // Text that is no address goes last, in the given order; the rules below need both addresses
    // parsed.
    if (a.valid != b.valid) return a.valid;
    if (!a.valid) return a.given < b.given;
    if (a.routed != b.routed) return a.routed;  // rule 1
    // Both have the same `routed` value here, so this one test covers both sources.
    if (a.routed) {
        const bool scopeA = Scope(a.address) == Scope(a.source);
        const bool scopeB = Scope(b.address) == Scope(b.source);
        if (scopeA != scopeB) return scopeA;  // rule 2
        const bool labelA = PolicyOf(a.address).label == PolicyOf(a.source).label;
        const bool labelB = PolicyOf(b.address).label == PolicyOf(b.source).label;
        if (labelA != labelB) return labelA;  // rule 5
    }
    // With the earlier rules tied, 2001:db8::1 (precedence 40) goes before an IPv4 address (35),
    // and a 2002:: address (30) after it.
    const int precedenceA = PolicyOf(a.address).precedence;
    const int precedenceB = PolicyOf(b.address).precedence;
    if (precedenceA != precedenceB) return precedenceA > precedenceB;                      // rule 6
    if (Scope(a.address) != Scope(b.address)) return Scope(a.address) < Scope(b.address);  // 8
    // IPv4 pairs skip the prefix comparison and keep their given order.
    if (a.routed && b.routed && !IsMapped(a.address) && !IsMapped(b.address)) {
        const int bitsA = CommonBits(a.address, a.source);
        const int bitsB = CommonBits(b.address, b.source);
        if (bitsA != bitsB) return bitsA > bitsB;  // rule 9
    }
    return a.given < b.given;  // rule 10
}

}  // namespace

// Returns the local address the system would send from, or "" when there is none to be had.
// Connecting a datagram socket only picks the route and binds the source, which getsockname then
// reads; port 25 receives nothing.
std::string RouteSourceAddress(const std::string& destination, std::string& why) {
    sockaddr_storage to{};
    socklen_t length = 0;
    auto* four = reinterpret_cast<sockaddr_in*>(&to);
    auto* six = reinterpret_cast<sockaddr_in6*>(&to);
    if (inet_pton(AF_INET, destination.c_str(), &four->sin_addr) == 1) {
        four->sin_family = AF_INET;
        four->sin_port = htons(25);
        length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, destination.c_str(), &six->sin6_addr) == 1) {
        six->sin6_family = AF_INET6;
        six->sin6_port = htons(25);
        length = sizeof(sockaddr_in6);
    } else {
        why = "not an address";
        return {};
    }
    const int fd = socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = strerror(errno);
        return {};
    }
    std::string text;
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), length) != 0) {
        why = strerror(errno);
    } else if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0) {
        char buffer[INET6_ADDRSTRLEN] = {};
        const void* bytes =
            local.ss_family == AF_INET
                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr)
                : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr);
        if (inet_ntop(local.ss_family, bytes, buffer, sizeof buffer) != nullptr) text = buffer;
    }
    // Reached after a failed connect too; `why` is filled before this, since close may change
    // errno.
    close(fd);
    return text;
}

void OrderDestinationsFrom(std::vector<std::string>& addresses,
                           const std::function<std::string(const std::string&)>& sourceFor) {
    if (addresses.size() < 2) return;
    std::vector<Destination> list(addresses.size());
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        Destination& d = list[i];
        d.text = addresses[i];
        d.given = i;
        d.valid = ToBytes(d.text, d.address);
        // An empty or unreadable answer from the lookup leaves the destination unrouted.
        if (d.valid) d.routed = ToBytes(sourceFor(d.text), d.source);
    }
    // The sources were all looked up beforehand, so the comparisons stay consistent during the
    // sort even if routes change meanwhile.
    std::stable_sort(list.begin(), list.end(), Before);
    for (std::size_t i = 0; i < list.size(); ++i) addresses[i] = list[i].text;
}

void OrderDestinations(std::vector<std::string>& addresses) {
    // The reason is dropped: here a failed lookup only moves the address back.
    OrderDestinationsFrom(addresses, [](const std::string& destination) {
        std::string why;
        return RouteSourceAddress(destination, why);
    });
}
