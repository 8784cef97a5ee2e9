// DnsCache: answers kept for their TTL, shared by every conversation of the process
// (SharedDnsCache), and CachingDnsResolver, which puts it in front of another resolver.
//
// What is kept: Found answers for their TTL (at most a day); NoRecord and NoDomain for the
// negative TTL of the zone's SOA (RFC 2308), at most kNegativeTtlMax, and not at all when the
// answer had no SOA; Failed answers never. The cache holds at most `capacity` answers and at
// most `byteBudget` bytes (each entry counted by EntryBytes: its records' data and a fixed
// share for the containers), and drops the least recently used answers first to stay within
// both. An answer whose records hold more than kAnswerBytesMax bytes is never kept, and
// CachingDnsResolver hands it on as Failed ("answer too large"): no SPF, DKIM or DMARC record
// comes near that size, so such an answer is only a way to fill the server's memory for
// the day its TTL would last. All of it is guarded by one mutex, so any thread may use it;
// look-ups that miss are asked outside the lock.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/dns/dns_resolver.h"

class DnsCache {
  public:
    static constexpr uint32_t kPositiveTtlMax = 86400;
    static constexpr uint32_t kNegativeTtlMax = 300;
    static constexpr std::size_t kDefaultCapacity = 10000;
    // 4 MiB: about 2,000 answers of the 2 KB a large domain's TXT set has, or the 10,000
    // answers of kDefaultCapacity at 400 bytes (a DKIM key record of RSA-2048 and its share).
    static constexpr std::size_t kDefaultByteBudget = 4u << 20;
    // 16 KiB of record data in one answer. The records mail checks read are far smaller: a
    // DKIM key record of RSA-4096 is under 1 KB, an SPF record is meant to fit in 512 bytes
    // (RFC 7208 3.4), a DMARC record is a line of tags. The limit is for the whole set at a
    // name, which may carry unrelated TXT records beside the SPF one (site verification
    // tokens: a few KB at the largest domains); 16 KiB is four times the 4 KB that fits an
    // EDNS0 UDP reply.
    static constexpr std::size_t kAnswerBytesMax = 16u << 10;

    using NowFunction = std::function<DnsClock::time_point()>;

    explicit DnsCache(std::size_t capacity = kDefaultCapacity, NowFunction now = nullptr,
                      std::size_t byteBudget = kDefaultByteBudget);
    DnsCache(const DnsCache&) = delete;
    DnsCache& operator=(const DnsCache&) = delete;

    // The kept answer, its ttl the seconds left; false when none is kept or it expired.
    bool Get(const DnsQuery& query, DnsAnswer& answer);
    // Keeps `answer` as the rules above say (a Failed answer, a TTL of 0 or an answer over
    // kAnswerBytesMax is not kept).
    void Put(const DnsQuery& query, const DnsAnswer& answer);

    std::size_t Size();
    // The bytes the kept answers are counted as (at most the budget).
    std::size_t Bytes();
    void Clear();

    // The bytes of record data in `answer`: texts, addresses, MX and PTR names.
    static std::size_t AnswerBytes(const DnsAnswer& answer);
    // What one kept answer is counted as: its key and record data, and a fixed share per
    // entry and per record for the list, index and string objects around them.
    static std::size_t EntryBytes(const std::string& key, const DnsAnswer& answer);

  private:
    struct Entry {
        std::string key;
        DnsAnswer answer;
        DnsClock::time_point expires;
        std::size_t bytes = 0;
    };
    static std::string Key(const DnsQuery& query);
    void DropLeastRecent();  // mutex_ held

    std::mutex mutex_;
    std::size_t capacity_;
    std::size_t byteBudget_;
    std::size_t bytes_ = 0;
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
