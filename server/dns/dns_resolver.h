// DnsResolver: the one DNS interface of a process: the look-ups of SPF, DKIM and DMARC, of
// `tolvane --check`, and of rundle's mail routes (mail_route.h). An answer carries the records
// of one name and type with the time they may be kept, and tells a name without that record
// (NoRecord: the name exists) from a name that does not exist (NoDomain: NXDOMAIN) and from a
// failed look-up (time-out, server failure), as SPF's void-lookup count and its temperror
// need.
//
// Implementations: CaresDnsResolver (dns_cares.h, the network), CachingDnsResolver
// (dns_cache.h, answers kept for their TTL in front of another resolver) and FakeDnsResolver
// (dns_fake.h, a table, for tests); ProcessDnsResolver (process_resolver.h) gives the one a
// process asks through.
//
// Threads: every implementation may be called from several threads at once; LookupAll asks
// its queries at the same time where the implementation can (c-ares keeps them all in flight
// on one connection set), so an SPF check and the DKIM key look-ups of one message can run
// side by side, each on its own thread, or be put into one LookupAll.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

enum class DnsType : uint16_t {
    A = 1,
    Ptr = 12,
    Mx = 15,
    Txt = 16,
    Aaaa = 28,
};

// "A", "PTR", "MX", "TXT", "AAAA".
const char* DnsTypeName(DnsType type);

struct DnsQuery {
    std::string name;  // with or without the final dot
    DnsType type = DnsType::A;
};

struct MxHost {
    uint16_t preference = 0;
    std::string host;  // "" for the null MX (".")
};

struct DnsAnswer {
    enum class Status {
        Found,     // records of the type: in the list of the type below
        NoRecord,  // the name exists but has no record of the type (NOERROR, no answer)
        NoDomain,  // no such name (NXDOMAIN)
        Failed,    // no usable answer: time-out, server failure, refusal, malformed (`reason`)
    };
    Status status = Status::Failed;
    // Seconds the answer may be kept: the smallest TTL of the records used (CNAMEs
    // included); for NoRecord and NoDomain the negative TTL of the zone's SOA (RFC 2308),
    // 0 without one; 0 for Failed.
    uint32_t ttl = 0;
    std::vector<std::string> texts;      // TXT: one text per record, its strings joined
    std::vector<std::string> addresses;  // A: 4 bytes, AAAA: 16 bytes, network order
    std::vector<MxHost> mx;              // MX
    std::vector<std::string> names;      // PTR
    std::string reason;                  // Failed: why, in words
    bool timedOut = false;               // Failed because no answer came in time

    bool Void() const { return status == Status::NoRecord || status == Status::NoDomain; }
};

using DnsClock = std::chrono::steady_clock;

class DnsResolver {
  public:
    virtual ~DnsResolver() = default;

    // The answers to `queries`, in their order, asked at the same time where the
    // implementation can. A look-up not answered by `deadline` (or by the implementation's
    // own bound per look-up, whichever comes first) is Failed. Safe from several threads.
    virtual std::vector<DnsAnswer> LookupAll(const std::vector<DnsQuery>& queries,
                                             DnsClock::time_point deadline) = 0;

    DnsAnswer Lookup(const DnsQuery& query,
                     DnsClock::time_point deadline = DnsClock::time_point::max());
};

// `name` in lower case (A-Z only) without a final dot: the form answers are kept under.
std::string DnsCanonicalName(const std::string& name);

// False for a name no name server can be asked about: empty, an empty label, a label over 63
// bytes or a name over 253 (RFC 1035 2.3.4); a final dot is allowed.
bool DnsNameUsable(const std::string& name);
