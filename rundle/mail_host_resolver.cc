/*
 * Asks c-ares for MX and address records and turns the answers into an ordered list of numeric
 * addresses, or into a reason why there is none. Each look-up puts an answer struct on the stack,
 * starts a query whose callback fills it, and calls Wait to run the channel. MailHosts settles
 * address literals first, then asks for MX records and passes each host name, or the domain
 * itself, to HostAddresses. Classify decides whether a failed query is final or worth another try.
 * Until Init has made a channel, names that need a query end with TryLater.
 */
#include "rundle/mail_host_resolver.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>

#include "common/string_routines.h"

#include "server/mailauth/dns_cares.h"

namespace {

struct MxAnswer {
    // Stays false until the callback has run, which lets the caller tell a missing answer from one
    // that reports an error.
    bool done = false;
    int status = ARES_ENODATA;
    std::vector<std::pair<unsigned short, std::string>> hosts;  // preference, name
};

struct HostAnswer {
    bool done = false;
    int status = ARES_ENODATA;
    std::vector<std::string> addresses;
};

// The answer buffer belongs to c-ares and is valid during the callback only, so the names are
// copied out. The status of the parse replaces that of the query, so a reply that cannot be read
// counts as a failure.
void OnMx(void* arg, int status, int /*timeouts*/, unsigned char* answer, int length) {
    auto* result = static_cast<MxAnswer*>(arg);
    result->done = true;
    result->status = status;
    if (status != ARES_SUCCESS) return;
    ares_mx_reply* replies = nullptr;
    result->status = ares_parse_mx_reply(answer, length, &replies);
    for (ares_mx_reply* r = replies; r != nullptr; r = r->next) {
        // A missing host name becomes "", which MailHosts treats like "." when it is the sole MX.
        result->hosts.emplace_back(r->priority, r->host ? r->host : "");
    }
    if (replies != nullptr) ares_free_data(replies);
}

void OnAddresses(void* arg, int status, int /*timeouts*/, ares_addrinfo* info) {
    auto* result = static_cast<HostAnswer*>(arg);
    result->done = true;
    result->status = status;
    if (info == nullptr) return;
    // The status is tested in the loop condition and not by an early return, so that the list is
    // still freed below when the query failed.
    for (ares_addrinfo_node* n = info->nodes; status == ARES_SUCCESS && n != nullptr;
         n = n->ai_next) {
        char text[INET6_ADDRSTRLEN];
        const void* raw = nullptr;
        if (n->ai_family == AF_INET) {
            raw = &reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr;
        } else if (n->ai_family == AF_INET6) {
            raw = &reinterpret_cast<const sockaddr_in6*>(n->ai_addr)->sin6_addr;
        }
        // An address found twice is kept at its first place, which leaves the order of c-ares
        // unchanged.
        if (raw != nullptr && inet_ntop(n->ai_family, raw, text, sizeof text) != nullptr &&
            std::find(result->addresses.begin(), result->addresses.end(), text) ==
                result->addresses.end()) {
            result->addresses.push_back(text);
        }
    }
    ares_freeaddrinfo(info);
}

// A numeric IPv4 or IPv6 address, taken as it stands without a look-up.
bool IsNumericAddress(const std::string& text) {
    in_addr v4;
    in6_addr v6;
    // inet_pton wants all four parts of an IPv4 address, so "10.1" is not numeric here and is
    // looked up as a name.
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
    // At least one character must follow the tag. An IPv6 address without the tag, as in
    // "[2001:db8::1]", is refused.
    if (inner.size() > 5 && StrNICmp(inner.c_str(), "IPv6:", 5) == 0) {
        inner.erase(0, 5);
        if (inet_pton(AF_INET6, inner.c_str(), &v6) == 1) return inner;
    }
    return {};
}

// ARES_ENODATA does not get here, as both callers handle it first. A cancelled query counts as a
// time-out, because Wait cancels what is unfinished at its deadline. Any status not listed gives
// TryLater, so an unexpected error is not taken as proof that the name does not exist.
MailHostResolver::Result Classify(int status, const std::string& name, std::string& why) {
    switch (status) {
        case ARES_ENOTFOUND:
        case ARES_ENONAME:
        case ARES_EBADNAME:
            why = "host or domain name not found (" + name + ")";
            return MailHostResolver::Result::NotFound;
        case ARES_ECANCELLED:
        case ARES_ETIMEOUT:
            why = "DNS lookup timed out (" + name + ")";
            return MailHostResolver::Result::TryLater;
        default:
            why = std::string("DNS lookup failed (") + name + "): " + ares_strerror(status);
            return MailHostResolver::Result::TryLater;
    }
}

// When two MX hosts share an address it stays at the place of the preferred host and is tried
// once.
void AddUnique(std::vector<std::string>& to, const std::vector<std::string>& from) {
    for (const std::string& a : from) {
        if (std::find(to.begin(), to.end(), a) == to.end()) to.push_back(a);
    }
}

}  // namespace

MailHostResolver::MailHostResolver() = default;

MailHostResolver::~MailHostResolver() {
    // The channel must go before the library it runs on. Both tests are needed because Init can
    // stop halfway, with the library started but no channel.
    if (channel_ != nullptr) ares_destroy(channel_);
    if (libraryReady_) ares_library_cleanup();
}

bool MailHostResolver::Init(const std::string& server, uint32_t timeoutSeconds,
                            std::string& error) {
    // A time-out of 0 would put the deadline in Wait at the present moment and give queries no
    // time, so it becomes 1 second.
    timeoutSeconds_ = timeoutSeconds == 0 ? 1 : timeoutSeconds;
    int status = ares_library_init(ARES_LIB_INIT_ALL);
    if (status != ARES_SUCCESS) {
        error = std::string("DNS library start failed: ") + ares_strerror(status);
        return false;
    }
    libraryReady_ = true;
    ares_options options{};
    // Three tries per server, each a third of the whole time-out (at most 5 s).
    const uint32_t tryMs = std::min<uint32_t>(timeoutSeconds_ * 1000 / 3 + 1, 5000);
    // For 6 seconds this is 6000 / 3 + 1 = 2001 ms; for 30 seconds the third would be 10001 ms and
    // is cut to 5000.
    options.timeout = static_cast<int>(tryMs);
    options.tries = 3;
    // "f" is the hosts file and "b" is DNS, asked in that order for host addresses.
    options.lookups = const_cast<char*>("fb");
    status = ares_init_options(&channel_, &options,
                               ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS);
    if (status != ARES_SUCCESS) {
        channel_ = nullptr;
        error = std::string("DNS resolver start failed: ") + ares_strerror(status);
        return false;
    }
    if (!server.empty()) {
        status = ares_set_servers_ports_csv(channel_, server.c_str());
        if (status != ARES_SUCCESS) {
            error = "DNS server " + server + " not usable: " + ares_strerror(status);
            return false;
        }
    }
    return true;
}

void MailHostResolver::Wait() {
    // The deadline counts from this call, so each query has the full time. A domain with three MX
    // hosts may take four waits, up to about 120 seconds at 30 seconds each.
    RunAresQueries(channel_, DnsClock::now() + std::chrono::seconds(timeoutSeconds_));
}

MailHostResolver::Result MailHostResolver::HostAddresses(const std::string& host,
                                                         std::vector<std::string>& addresses,
                                                         std::string& why) {
    addresses.clear();
    // Tested before the channel, so a numeric host works even without one.
    if (IsNumericAddress(host)) {
        addresses.push_back(host);
        return Result::Found;
    }
    if (channel_ == nullptr) {
        why = "DNS resolver not started";
        return Result::TryLater;
    }
    // c-ares holds the address of this local until the callback has run, so the query must be over
    // before the method returns; Wait sees to that.
    HostAnswer answer;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;  // A and AAAA records alike
    ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, OnAddresses, &answer);
    Wait();
    if (!answer.done) answer.status = ARES_ETIMEOUT;
    if (answer.status == ARES_SUCCESS && !answer.addresses.empty()) {
        addresses = answer.addresses;
        return Result::Found;
    }
    // The name exists but has neither an A nor an AAAA record, which another try is not expected
    // to change.
    if (answer.status == ARES_SUCCESS || answer.status == ARES_ENODATA) {
        why = "host has no address (" + host + ")";
        return Result::NotFound;
    }
    return Classify(answer.status, host, why);
}

MailHostResolver::Result MailHostResolver::MailHosts(const std::string& domain,
                                                     std::vector<std::string>& addresses,
                                                     std::string& why) {
    addresses.clear();
    if (domain.size() > 2 && domain.front() == '[' && domain.back() == ']') {
        const std::string literal = LiteralAddress(domain);
        if (literal.empty()) {
            why = "address literal not usable (" + domain + ")";
            return Result::NotFound;
        }
        addresses.push_back(literal);
        return Result::Found;
    }
    if (channel_ == nullptr) {
        why = "DNS resolver not started";
        return Result::TryLater;
    }
    MxAnswer mx;
    ares_query(channel_, domain.c_str(), ns_c_in, ns_t_mx, OnMx, &mx);
    Wait();
    if (!mx.done) mx.status = ARES_ETIMEOUT;
    if (mx.status == ARES_ENODATA || (mx.status == ARES_SUCCESS && mx.hosts.empty())) {
        // No MX record: the domain's own address is its mail host (RFC 5321 5.1).
        return HostAddresses(domain, addresses, why);
    }
    // Only a clear "no MX" may fall back to the domain's own address. After a time-out the domain
    // may still have MX records, and mail could go to the wrong host.
    if (mx.status != ARES_SUCCESS) return Classify(mx.status, domain, why);

    // Lower numbers come first and equal ones keep the order of the answer: 20 b, 10 a, 10 c
    // becomes a, c, b.
    std::stable_sort(mx.hosts.begin(), mx.hosts.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // A single MX "." says the domain takes no mail at all (RFC 7505).
    if (mx.hosts.size() == 1 && (mx.hosts[0].second.empty() || mx.hosts[0].second == ".")) {
        why = "domain accepts no mail (" + domain + ")";
        return Result::NotFound;
    }
    // One TryLater among the hosts is enough to make the whole result TryLater, since that host
    // may still turn out to have an address.
    Result worst = Result::NotFound;
    std::string lastWhy;
    for (const auto& [preference, name] : mx.hosts) {
        std::vector<std::string> found;
        std::string hostWhy;
        const Result r = HostAddresses(name, found, hostWhy);
        if (r == Result::Found) {
            AddUnique(addresses, found);
        } else {
            if (r == Result::TryLater) worst = Result::TryLater;
            lastWhy = hostWhy;
        }
    }
    // One address is enough for Found; the failures of other hosts are then dropped without a
    // reason to the caller.
    if (!addresses.empty()) return Result::Found;
    why = lastWhy.empty() ? "no usable MX host (" + domain + ")" : lastWhy;
    return worst;
}
