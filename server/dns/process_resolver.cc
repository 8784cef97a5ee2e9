/*
 * Keeps one cached c-ares resolver for each kind of look-up and hands it out as a shared pointer.
 * A call with the same server and time-out gets the kept one; otherwise a new one is made, set up
 * and kept in its place.
 */
#include "server/dns/process_resolver.h"

#include <mutex>

#include "server/dns/dns_cache.h"

namespace {

// c-ares behind the process's cache.
class CachedCaresResolver : public DnsResolver {
  public:
    CachedCaresResolver() : caching_(cares_, SharedDnsCache()) {}
    bool Init(const std::string& server, uint32_t timeout, std::string& error,
              CaresLookups lookups) {
        return cares_.Init(server, timeout, error, lookups);
    }
    std::vector<DnsAnswer> LookupAll(const std::vector<DnsQuery>& queries,
                                     DnsClock::time_point deadline) override {
        return caching_.LookupAll(queries, deadline);
    }

  private:
    // Must stay declared before caching_, which is constructed with it and destroyed first.
    CaresDnsResolver cares_;
    CachingDnsResolver caching_;
};

// The resolver last made for one kind of look-up, and what it was made for.
struct Current {
    std::shared_ptr<DnsResolver> resolver;
    std::string server;
    uint32_t timeout = 0;
};

}  // namespace

std::shared_ptr<DnsResolver> ProcessDnsResolver(const std::string& nameServer,
                                                uint32_t timeoutSeconds, std::string& error,
                                                CaresLookups lookups) {
    static std::mutex mutex;
    static Current records;
    static Current hostNames;
    std::lock_guard<std::mutex> lock(mutex);
    // A slot for each kind keeps callers of the two kinds from replacing each other's resolver in
    // turn.
    Current& current = lookups == CaresLookups::HostNames ? hostNames : records;
    if (current.resolver != nullptr && current.server == nameServer &&
        current.timeout == timeoutSeconds) {
        return current.resolver;
    }
    auto made = std::make_shared<CachedCaresResolver>();
    // A failed Init returns before the slot changes, so the earlier resolver stays and the next
    // call tries again.
    if (!made->Init(nameServer, timeoutSeconds, error, lookups)) return nullptr;
    current = Current{made, nameServer, timeoutSeconds};
    return made;
}
