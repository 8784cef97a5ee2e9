// DnsTxtResolver: the TXT records of a name, for checking the DKIM, SPF and DMARC records a
// domain publishes (tolvane --check). A thin front of CaresDnsResolver: each record's
// character-strings are joined without anything between them (RFC 6376 3.6.2.2, RFC 7208
// 3.3), and every look-up is bounded by the time-out as a whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/mailauth/dns_cares.h"

struct TxtAnswer {
    enum class Status {
        Found,     // the name has TXT records: `texts`
        NoRecord,  // no such name (NXDOMAIN), or the name has no TXT record
        Failed,    // time-out, server failure, refusal: `reason`
    };
    Status status = Status::Failed;
    std::vector<std::string> texts;
    std::string reason;
};

class DnsTxtResolver {
  public:
    // Sets up the resolver: `server` "ip:port" or "[ipv6]:port" to ask that name server
    // only, empty for the system's (/etc/resolv.conf); `timeoutSeconds` bounds each lookup.
    // False, with `error` set, when the library cannot be set up.
    bool Init(const std::string& server, uint32_t timeoutSeconds, std::string& error);

    // The TXT records of `name`, one text per record, in the order of the answer.
    TxtAnswer Lookup(const std::string& name);

  private:
    CaresDnsResolver resolver_;
};
