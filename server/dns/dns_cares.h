// CaresDnsResolver: DnsResolver on the c-ares library. Each LookupAll sends all its queries
// at once on one c-ares channel and waits for them together; every look-up ends by the time
// bound given to Init or the caller's deadline, whichever comes first. A look-up waiting for a
// name server sleeps in poll() until a socket is ready or the library's next resend is due.
//
// Records (the default) asks DNS alone, for each name as given: what mail authentication and
// `tolvane --check` read. HostNames answers A and AAAA look-ups as the system's host name
// look-ups do, for the hosts mail is sent to: the hosts file first (a name found there for
// either family is answered from it alone, without a TTL), then DNS with the resolver's search
// domains (an answer for a name a search domain completed is given without a TTL, so that it
// is never kept under the name asked).
//
// Threads: a c-ares channel belongs to one thread at a time, so the resolver keeps a small
// pool of channels: each LookupAll takes one (or makes a new one) and gives it back, and any
// number of threads may call LookupAll at the same time. Init must be done before.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "server/dns/dns_resolver.h"

struct ares_channeldata;

enum class CaresLookups { Records, HostNames };

class CaresDnsResolver : public DnsResolver {
  public:
    CaresDnsResolver();
    ~CaresDnsResolver() override;
    CaresDnsResolver(const CaresDnsResolver&) = delete;
    CaresDnsResolver& operator=(const CaresDnsResolver&) = delete;

    // `server` "ip:port" or "[ipv6]:port" to ask that name server only, empty for the
    // system's (/etc/resolv.conf); `timeoutSeconds` bounds each look-up. False, with `error`
    // set, when the library cannot be set up or the server is not usable.
    [[nodiscard]] bool Init(const std::string& server, uint32_t timeoutSeconds, std::string& error,
                            CaresLookups lookups = CaresLookups::Records);

    std::vector<DnsAnswer> LookupAll(const std::vector<DnsQuery>& queries,
                                     DnsClock::time_point deadline) override;

    uint32_t TimeoutSeconds() const { return timeoutSeconds_; }

  private:
    ares_channeldata* MakeChannel(std::string& error);
    ares_channeldata* TakeChannel(std::string& error);
    void GiveBack(ares_channeldata* channel);

    std::string server_;
    uint32_t timeoutSeconds_ = 30;
    CaresLookups lookups_ = CaresLookups::Records;
    bool ready_ = false;
    std::mutex mutex_;
    std::vector<ares_channeldata*> idle_;
};

// Reads a DNS reply (RFC 1035 message) for `query` into `answer`: the records of the type at
// the name its question asks (the query's, or the query's completed by a search domain, which
// then gets a TTL of 0) or at the end of its CNAME chain, their smallest TTL, and for an empty
// answer the negative TTL of the SOA in the authority section. False when the message is
// malformed.
bool ParseDnsReply(const unsigned char* message, std::size_t length, const DnsQuery& query,
                   DnsAnswer& answer);
