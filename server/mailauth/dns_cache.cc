/*
 * Keeps DNS answers in a list ordered by last use, with a map from key to list position, so that a
 * hit, a refresh and an eviction need no scan. Both containers change together under the mutex.
 * CachingDnsResolver tries Get for each query, passes the misses on as one batch and gives the
 * results to Put.
 */
#include "server/mailauth/dns_cache.h"

#include <algorithm>

// A capacity of 0 becomes 1: with 0, the eviction loop in Put would call pop_back on an empty
// list.
DnsCache::DnsCache(std::size_t capacity, NowFunction now)
    : capacity_(capacity == 0 ? 1 : capacity), now_(std::move(now)) {
    if (!now_) now_ = [] { return DnsClock::now(); };
}

std::string DnsCache::Key(const DnsQuery& query) {
    return std::to_string(static_cast<unsigned>(query.type)) + ' ' + DnsCanonicalName(query.name);
}

bool DnsCache::Get(const DnsQuery& query, DnsAnswer& answer) {
    const std::string key = Key(query);
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = index_.find(key);
    if (found == index_.end()) return false;
    const auto now = now_();
    // Copied out first, because erasing `found` destroys the map's own copy of the list position.
    auto entry = found->second;
    if (entry->expires <= now) {
        index_.erase(found);
        entries_.erase(entry);
        return false;
    }
    // splice relinks the node without moving it, so the positions held in index_ stay valid.
    entries_.splice(entries_.begin(), entries_, entry);
    answer = entry->answer;
    // The cast drops the fraction: 90.7 s left gives 90, and 0.4 s gives 0, which is raised to 1
    // so a live answer never shows a TTL of 0.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(entry->expires - now);
    answer.ttl = static_cast<uint32_t>(std::max<long long>(1, left.count()));
    return true;
}

void DnsCache::Put(const DnsQuery& query, const DnsAnswer& answer) {
    uint32_t ttl = 0;
    switch (answer.status) {
        case DnsAnswer::Status::Found:
            ttl = std::min(answer.ttl, kPositiveTtlMax);
            break;
        case DnsAnswer::Status::NoRecord:
        case DnsAnswer::Status::NoDomain:
            ttl = std::min(answer.ttl, kNegativeTtlMax);
            break;
        case DnsAnswer::Status::Failed:
            break;
    }
    if (ttl == 0) return;
    const std::string key = Key(query);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto expires = now_() + std::chrono::seconds(ttl);
    auto found = index_.find(key);
    if (found != index_.end()) {
        found->second->answer = answer;
        found->second->expires = expires;
        entries_.splice(entries_.begin(), entries_, found->second);
        return;
    }
    while (entries_.size() >= capacity_) {
        // The key is read from the last entry, so the index goes first.
        index_.erase(entries_.back().key);
        entries_.pop_back();
    }
    entries_.push_front(Entry{key, answer, expires});
    index_.emplace(key, entries_.begin());
}

std::size_t DnsCache::Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

void DnsCache::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    index_.clear();
    entries_.clear();
}

DnsCache& SharedDnsCache() {
    static DnsCache cache;
    return cache;
}

std::vector<DnsAnswer> CachingDnsResolver::LookupAll(const std::vector<DnsQuery>& queries,
                                                     DnsClock::time_point deadline) {
    std::vector<DnsAnswer> answers(queries.size());
    std::vector<DnsQuery> missing;
    std::vector<std::size_t> missingAt;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        if (cache_.Get(queries[i], answers[i])) continue;
        missing.push_back(queries[i]);
        // With A, B, C asked and B cached, missing is {A, C} and missingAt {0, 2}, so fresh[1]
        // lands in answers[2].
        missingAt.push_back(i);
    }
    if (missing.empty()) return answers;
    std::vector<DnsAnswer> fresh = inner_.LookupAll(missing, deadline);
    for (std::size_t j = 0; j < missing.size(); ++j) {
        if (j >= fresh.size()) {
            answers[missingAt[j]].reason = "no answer";
            continue;
        }
        // Stored before the move below empties it.
        cache_.Put(missing[j], fresh[j]);
        answers[missingAt[j]] = std::move(fresh[j]);
    }
    return answers;
}
