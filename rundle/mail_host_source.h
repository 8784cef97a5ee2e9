// MailHostSource: where the queue run learns the addresses of a destination's hosts: the
// mail hosts of a domain (MX records in order of preference, or the domain's own
// addresses), or the addresses of one named host (the relay host). The run asks each
// destination once and only through this, so a test can stand in for the DNS. Not thread
// safe: the run asks from one thread at a time.
#pragma once

#include <string>
#include <vector>

class MailHostSource {
  public:
    enum class Result {
        Found,     // addresses were found
        NotFound,  // the domain or host does not exist, or accepts no mail (null MX)
        TryLater,  // time-out, server failure, refusal: ask again later
    };

    virtual ~MailHostSource() = default;

    // The numeric addresses (IPv4 dotted, IPv6 text) to try for mail to `domain`, best
    // first and without repeats. `why` explains NotFound and TryLater for the log and for
    // bounces.
    virtual Result MailHosts(const std::string& domain, std::vector<std::string>& addresses,
                             std::string& why) = 0;
    // The addresses of one host name (or a numeric address itself).
    virtual Result HostAddresses(const std::string& host, std::vector<std::string>& addresses,
                                 std::string& why) = 0;
};
