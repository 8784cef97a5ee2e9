// MailHostResolver: finds where mail for a domain goes, with the c-ares DNS library: the
// MX records in order of preference (RFC 5321 5.1), each host's IPv4 and IPv6 addresses
// (A and AAAA records), and the domain's own addresses when it has no MX record. Every lookup is
// bounded by the DNS time-out as a whole. Belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rundle/mail_host_source.h"

struct ares_channeldata;

class MailHostResolver : public MailHostSource {
  public:
    MailHostResolver();
    ~MailHostResolver() override;
    MailHostResolver(const MailHostResolver&) = delete;
    MailHostResolver& operator=(const MailHostResolver&) = delete;

    // Sets up the resolver: `server` "ip:port" to ask that name server only, empty for the
    // system's (/etc/resolv.conf); `timeoutSeconds` bounds each lookup. False, with
    // `error` set, when the library cannot be set up.
    bool Init(const std::string& server, uint32_t timeoutSeconds, std::string& error);

    // The numeric addresses (IPv4 dotted, IPv6 text) to try for mail to `domain`, best
    // first and without repeats: for each MX host in preference order its addresses (in
    // the order of RFC 6724); without MX records the domain's own addresses. An address
    // literal "[192.0.2.1]" or "[IPv6:2001:db8::1]" is taken as it stands.
    // `why` explains NotFound and TryLater for the log and for bounces.
    Result MailHosts(const std::string& domain, std::vector<std::string>& addresses,
                     std::string& why) override;
    // The IPv4 and IPv6 addresses of one host name (or a numeric address itself), from the
    // hosts file or DNS.
    Result HostAddresses(const std::string& host, std::vector<std::string>& addresses,
                         std::string& why) override;

  private:
    // Runs the channel's queries until none is left or the time-out has passed (the rest
    // is then cancelled, ending with ARES_ECANCELLED).
    void Wait();

    ares_channeldata* channel_ = nullptr;
    bool libraryReady_ = false;
    uint32_t timeoutSeconds_ = 30;
};
