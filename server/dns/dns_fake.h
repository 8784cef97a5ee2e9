// FakeDnsResolver: a DNS zone given as a table, for tests of SPF, DKIM and DMARC. A name
// added with any record (or with AddName) exists: a look-up of a type it lacks is NoRecord,
// of a name never added NoDomain. CNAMEs are followed. A name with a label over 63 bytes or
// an empty label fails as a real resolver refuses it.
//
// Time-outs as a zone file of a test suite writes them: AddTimeout(name) fails every look-up
// at the name of a type that has no record added before the time-out; AddTimeout(name, type)
// fails the look-ups of that type. Safe from several threads; fill the table first.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "server/dns/dns_resolver.h"

class FakeDnsResolver : public DnsResolver {
  public:
    // False when `address` is not an address of the family.
    bool AddA(const std::string& name, const std::string& address);
    bool AddAaaa(const std::string& name, const std::string& address);
    void AddTxt(const std::string& name, const std::string& text);
    void AddMx(const std::string& name, uint16_t preference, const std::string& host);
    void AddPtr(const std::string& name, const std::string& host);
    void AddCname(const std::string& name, const std::string& target);
    void AddName(const std::string& name);
    void AddTimeout(const std::string& name);
    void AddTimeout(const std::string& name, DnsType type);

    // TTL of the records added from now on (default 3600), and of negative answers (the
    // zone's SOA minimum; default 600).
    void SetTtl(uint32_t ttl) { ttl_ = ttl; }
    void SetNegativeTtl(uint32_t ttl) { negativeTtl_ = ttl; }

    std::vector<DnsAnswer> LookupAll(const std::vector<DnsQuery>& queries,
                                     DnsClock::time_point deadline) override;

    // Every query asked so far, in order.
    std::vector<DnsQuery> Queries();
    std::size_t QueryCount();

  private:
    enum class Kind { Record, Cname, Timeout, TypeTimeout, Exists };
    struct Entry {
        Kind kind = Kind::Record;
        DnsType type = DnsType::A;
        std::string data;  // address bytes, text, host
        uint16_t preference = 0;
        uint32_t ttl = 0;
    };
    void Add(const std::string& name, Entry entry);
    DnsAnswer Answer(const DnsQuery& query);

    std::mutex mutex_;
    std::map<std::string, std::vector<Entry>> zone_;
    std::vector<DnsQuery> asked_;
    uint32_t ttl_ = 3600;
    uint32_t negativeTtl_ = 600;
};
