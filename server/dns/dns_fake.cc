/*
 * Answers DNS look-ups from a table in memory. The Add methods all end in Add, which appends an
 * entry under the canonical name, and LookupAll has Answer walk that list for each query in time,
 * so the order of adding matters where a time-out stands among records. One mutex guards the table
 * and the query log: Add and LookupAll take it, while Answer relies on its caller holding it.
 */
#include "server/dns/dns_fake.h"

#include <algorithm>

#include <arpa/inet.h>

// Stamps the entry with the TTL in force now, so a later SetTtl leaves entries already added as
// they are.
void FakeDnsResolver::Add(const std::string& name, Entry entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entry.ttl = ttl_;
    zone_[DnsCanonicalName(name)].push_back(std::move(entry));
}

bool FakeDnsResolver::AddA(const std::string& name, const std::string& address) {
    unsigned char bytes[4];
    if (inet_pton(AF_INET, address.c_str(), bytes) != 1) return false;
    Add(name, Entry{Kind::Record, DnsType::A, std::string(reinterpret_cast<char*>(bytes), 4)});
    return true;
}

bool FakeDnsResolver::AddAaaa(const std::string& name, const std::string& address) {
    unsigned char bytes[16];
    if (inet_pton(AF_INET6, address.c_str(), bytes) != 1) return false;
    Add(name, Entry{Kind::Record, DnsType::Aaaa, std::string(reinterpret_cast<char*>(bytes), 16)});
    return true;
}

void FakeDnsResolver::AddTxt(const std::string& name, const std::string& text) {
    Add(name, Entry{Kind::Record, DnsType::Txt, text});
}

void FakeDnsResolver::AddMx(const std::string& name, uint16_t preference, const std::string& host) {
    // A host of "." becomes "", the form MxHost uses for the null MX.
    Add(name, Entry{Kind::Record, DnsType::Mx, DnsCanonicalName(host), preference});
}

void FakeDnsResolver::AddPtr(const std::string& name, const std::string& host) {
    Add(name, Entry{Kind::Record, DnsType::Ptr, DnsCanonicalName(host)});
}

void FakeDnsResolver::AddCname(const std::string& name, const std::string& target) {
    Add(name, Entry{Kind::Cname, DnsType::A, DnsCanonicalName(target)});
}

void FakeDnsResolver::AddName(const std::string& name) {
    // The entry puts the name in the table, and Answer skips over it, so with nothing else added
    // every type gives NoRecord; the type A is only a filler.
    Add(name, Entry{Kind::Exists, DnsType::A, ""});
}

void FakeDnsResolver::AddTimeout(const std::string& name) {
    Add(name, Entry{Kind::Timeout, DnsType::A, ""});
}

void FakeDnsResolver::AddTimeout(const std::string& name, DnsType type) {
    Add(name, Entry{Kind::TypeTimeout, type, ""});
}

DnsAnswer FakeDnsResolver::Answer(const DnsQuery& query) {
    DnsAnswer answer;
    std::string name = DnsCanonicalName(query.name);
    if (!DnsNameUsable(name)) {
        answer.reason = "malformed name";
        return answer;
    }
    uint32_t ttl = UINT32_MAX;
    // Each pass looks up one name, so a record is reached through at most 7 CNAMEs; an eighth, or
    // a loop such as a to b to a, runs out of passes with the status still Failed.
    for (int hops = 0; hops < 8; ++hops) {
        auto found = zone_.find(name);
        if (found == zone_.end()) {
            answer.status = DnsAnswer::Status::NoDomain;
            answer.ttl = negativeTtl_;
            return answer;
        }
        bool seen = false;
        std::string cname;
        for (const Entry& entry : found->second) {
            if (entry.kind == Kind::Timeout) {
                // Records gathered before this entry stand as the answer: with an A added and then
                // the time-out, a query for A is Found and one for TXT times out.
                if (!seen) {
                    answer.reason = "time-out";
                    answer.timedOut = true;
                    return answer;
                }
                break;
            }
            if (entry.kind == Kind::TypeTimeout && entry.type == query.type) {
                answer.reason = "time-out";
                answer.timedOut = true;
                return answer;
            }
            if (entry.kind == Kind::Cname) {
                cname = entry.data;
                // The smallest TTL along the chain counts: a CNAME at 300 leading to an A at 3600
                // gives 300.
                ttl = std::min(ttl, entry.ttl);
                continue;
            }
            if (entry.kind != Kind::Record || entry.type != query.type) continue;
            seen = true;
            ttl = std::min(ttl, entry.ttl);
            switch (query.type) {
                case DnsType::A:
                case DnsType::Aaaa:
                    answer.addresses.push_back(entry.data);
                    break;
                case DnsType::Txt:
                    answer.texts.push_back(entry.data);
                    break;
                case DnsType::Mx:
                    answer.mx.push_back(MxHost{entry.preference, entry.data});
                    break;
                case DnsType::Ptr:
                    answer.names.push_back(entry.data);
                    break;
            }
        }
        // Records of the asked type win over a CNAME at the same name.
        if (seen) {
            answer.status = DnsAnswer::Status::Found;
            answer.ttl = ttl;
            return answer;
        }
        if (cname.empty()) {
            answer.status = DnsAnswer::Status::NoRecord;
            answer.ttl = negativeTtl_;
            return answer;
        }
        name = cname;
    }
    answer.reason = "CNAME chain too long";
    return answer;
}

std::vector<DnsAnswer> FakeDnsResolver::LookupAll(const std::vector<DnsQuery>& queries,
                                                  DnsClock::time_point deadline) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<DnsAnswer> answers;
    answers.reserve(queries.size());
    for (const DnsQuery& query : queries) {
        // Logged before the deadline test, so queries that come too late are counted as well.
        asked_.push_back(query);
        if (DnsClock::now() >= deadline) {
            DnsAnswer late;
            late.reason = "time limit reached";
            late.timedOut = true;
            answers.push_back(std::move(late));
            continue;
        }
        answers.push_back(Answer(query));
    }
    return answers;
}

std::vector<DnsQuery> FakeDnsResolver::Queries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
}

std::size_t FakeDnsResolver::QueryCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_.size();
}
