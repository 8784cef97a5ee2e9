// DnsCache: answers kept for their TTL, shared by every conversation of the process
// (SharedDnsCache), and CachingDnsResolver, which puts it in front of another resolver.
//
// What is kept: Found answers for their TTL (at most a day); NoRecord and NoDomain for the
// negative TTL of the zone's SOA (RFC 2308), at most kNegativeTtlMax, and not at all when the
// answer had no SOA; Failed answers never. The cache holds at most `capacity` answers and
// drops the least recently used one first. All of it is guarded by one mutex, so any thread
// may use it; look-ups that miss are asked outside the lock.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/mailauth/dns_resolver.h"

class DnsCache {
  public:
    static constexpr uint32_t kPositiveTtlMax = 86400;
    static constexpr uint32_t kNegativeTtlMax = 300;
    static constexpr std::size_t kDefaultCapacity = 10000;

    using NowFunction = std::function<DnsClock::time_point()>;

    explicit DnsCache(std::size_t capacity = kDefaultCapacity, NowFunction now = nullptr);
    DnsCache(const DnsCache&) = delete;
    DnsCache& operator=(const DnsCache&) = delete;

    // The kept answer, its ttl the seconds left; false when none is kept or it expired.
    bool Get(const DnsQuery& query, DnsAnswer& answer);
    // Keeps `answer` as the rules above say (a Failed answer or a TTL of 0 is not kept).
    void Put(const DnsQuery& query, const DnsAnswer& answer);

    std::size_t Size();
    void Clear();

  private:
    struct Entry {
        std::string key;
        DnsAnswer answer;
        DnsClock::time_point expires;
    };
    static std::string Key(const DnsQuery& query);

    std::mutex mutex_;
    std::size_t capacity_;
    NowFunction now_;
    std::list<Entry> entries_;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// The cache every conversation of the process shares.
DnsCache& SharedDnsCache();

class CachingDnsResolver : public DnsResolver {
  public:
    // Neither is owned; both must outlive this resolver.
    CachingDnsResolver(DnsResolver& inner, DnsCache& cache) : inner_(inner), cache_(cache) {}

    std::vector<DnsAnswer> LookupAll(const std::vector<DnsQuery>& queries,
                                     DnsClock::time_point deadline) override;

  private:
    DnsResolver& inner_;
    DnsCache& cache_;
};
