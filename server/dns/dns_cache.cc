/*
 * Answers sit in a list ordered by use, with an index from key text to list position, and a batch
 * of queries goes through them before the inner resolver is asked. Get moves a hit to the front;
 * Put adds at the front after dropping entries from the back until the new one fits. List, index
 * and byte total must change together under the mutex. LookupAll sends the misses on as one batch
 * and puts each reply back in its query's place.
 */
#include "server/dns/dns_cache.h"

#include <algorithm>

namespace {

// The share of one entry beyond its data: the list node with the entry (key, answer with its
// four lists and reason, expiry), the index node with its copy of the key and its bucket.
constexpr std::size_t kEntryShare = 384;
// The share of one record: the string or list element that holds it, and the heap block's
// rounding.
constexpr std::size_t kRecordShare = 48;

}  // namespace

DnsCache::DnsCache(std::size_t capacity, NowFunction now, std::size_t byteBudget)
    : capacity_(capacity == 0 ? 1 : capacity), byteBudget_(byteBudget), now_(std::move(now)) {
    // Calling an empty std::function throws, so the default nullptr is replaced before Get or Put
    // can call it.
    if (!now_) now_ = [] { return DnsClock::now(); };
}

std::size_t DnsCache::AnswerBytes(const DnsAnswer& answer) {
    std::size_t bytes = 0;
    for (const std::string& text : answer.texts) bytes += text.size();
    for (const std::string& address : answer.addresses) bytes += address.size();
    for (const MxHost& host : answer.mx) bytes += 2 + host.host.size();
    for (const std::string& name : answer.names) bytes += name.size();
    return bytes;
}

std::size_t DnsCache::EntryBytes(const std::string& key, const DnsAnswer& answer) {
    const std::size_t records =
        answer.texts.size() + answer.addresses.size() + answer.mx.size() + answer.names.size();
    // The key counts twice, once in the entry and once in the index: a 20-byte key with one
    // 400-byte text and no reason gives 384 + 40 + 400 + 48 = 872.
    return kEntryShare + 2 * key.size() + answer.reason.size() + AnswerBytes(answer) +
           records * kRecordShare;
}

void DnsCache::DropLeastRecent() {
    // The list must not be empty, and pop_back comes last because the size and key are read from
    // the entry it destroys.
    bytes_ -= entries_.back().bytes;
    index_.erase(entries_.back().key);
    entries_.pop_back();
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
    auto entry = found->second;
    if (entry->expires <= now) {
        bytes_ -= entry->bytes;
        index_.erase(found);
        entries_.erase(entry);
        return false;
    }
    // splice relinks the node without copying it, so the iterator held in the index stays valid.
    entries_.splice(entries_.begin(), entries_, entry);
    answer = entry->answer;
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(entry->expires - now);
    // The cast cuts fractions: 59.9 s left gives 59, and 0.4 s gives 0, which is raised to 1.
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
    if (ttl == 0 || AnswerBytes(answer) > kAnswerBytesMax) return;
    const std::string key = Key(query);
    const std::size_t bytes = EntryBytes(key, answer);
    // Without this check the loop below would empty the whole cache for an entry that still could
    // not fit.
    if (bytes > byteBudget_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto expires = now_() + std::chrono::seconds(ttl);
    auto found = index_.find(key);
    if (found != index_.end()) {
        // Taken out and put in afresh, so that the bounds below count its new size.
        bytes_ -= found->second->bytes;
        entries_.erase(found->second);
        index_.erase(found);
    }
    // With a budget of 1000, 900 bytes held and 300 to add, entries go until at most 700 remain.
    while (!entries_.empty() && (entries_.size() >= capacity_ || bytes_ + bytes > byteBudget_)) {
        DropLeastRecent();
    }
    entries_.push_front(Entry{key, answer, expires, bytes});
    index_.emplace(key, entries_.begin());
    bytes_ += bytes;
}

std::size_t DnsCache::Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

std::size_t DnsCache::Bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

void DnsCache::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    index_.clear();
    entries_.clear();
    bytes_ = 0;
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
        // If only query 1 of four hits, missingAt is {0, 2, 3}, so reply j belongs at
        // missingAt[j].
        missingAt.push_back(i);
    }
    if (missing.empty()) return answers;
    std::vector<DnsAnswer> fresh = inner_.LookupAll(missing, deadline);
    for (std::size_t j = 0; j < missing.size(); ++j) {
        if (j >= fresh.size()) {
            answers[missingAt[j]].reason = "no answer";
            continue;
        }
        const std::size_t bytes = DnsCache::AnswerBytes(fresh[j]);
        if (bytes > DnsCache::kAnswerBytesMax) {
            DnsAnswer& refused = answers[missingAt[j]];
            refused.reason = "answer too large (" + std::to_string(bytes) + " bytes)";
            continue;
        }
        // Put copies the answer first, since the move below leaves fresh[j] unspecified.
        cache_.Put(missing[j], fresh[j]);
        answers[missingAt[j]] = std::move(fresh[j]);
    }
    return answers;
}
