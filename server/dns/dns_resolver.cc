/*
 * Holds what the resolvers have in common: the single look-up built on LookupAll, and the rules
 * for comparing and accepting names.
 */
#include "server/dns/dns_resolver.h"

#include "common/ascii_case.h"

const char* DnsTypeName(DnsType type) {
    switch (type) {
        case DnsType::A:
            return "A";
        case DnsType::Ptr:
            return "PTR";
        case DnsType::Mx:
            return "MX";
        case DnsType::Txt:
            return "TXT";
        case DnsType::Aaaa:
            return "AAAA";
    }
    return "?";
}

DnsAnswer DnsResolver::Lookup(const DnsQuery& query, DnsClock::time_point deadline) {
    std::vector<DnsAnswer> answers = LookupAll({query}, deadline);
    // front() on an empty vector is undefined, so a batch without answers becomes a Failed one
    // here.
    if (answers.empty()) {
        DnsAnswer failed;
        failed.reason = "no answer";
        return failed;
    }
    return std::move(answers.front());
}

std::string DnsCanonicalName(const std::string& name) {
    std::string out = name;
    if (!out.empty() && out.back() == '.') out.pop_back();
    LowerAsciiInPlace(out);
    return out;
}

bool DnsNameUsable(const std::string& name) {
    std::string canonical = name;
    if (!canonical.empty() && canonical.back() == '.') canonical.pop_back();
    // The size is taken without the final dot, so 253 characters plus that dot still pass.
    if (canonical.empty() || canonical.size() > 253) return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = canonical.find('.', start);
        if (dot == std::string::npos) dot = canonical.size();
        const std::size_t length = dot - start;
        // In "a..b" the second label starts at 2 and the next dot is also at 2: length 0, refused.
        if (length == 0 || length > 63) return false;
        if (dot == canonical.size()) return true;
        start = dot + 1;
    }
}
