// Opening the TCP connection to a mail host (rundle's remote hosts, sendmail's local
// server): a numeric IPv4 or IPv6 address, connected without blocking and given up when
// the time limit passes, so that a host that drops our packets costs the caller's limit
// (REMOTESMTPTIMEOUT for rundle) and not the system's minutes of SYN retries. The one
// connect of the tree for SMTP. Any thread.
#pragma once

#include <cstdint>
#include <string>

// Connects to `address` ("192.0.2.1" or "2001:db8::1"; no name look-up) at `port`
// within `timeoutSeconds` (at least 1). Returns the connected descriptor, non-blocking
// and close-on-exec, which the caller owns; -1 when the address is not numeric, the
// connect fails or the time runs out, with `error` saying which ("timed out after 30 s",
// "Connection refused"); `timedOut`, when given, is set to whether the time ran out.
int ConnectWithin(const std::string& address, unsigned short port, uint32_t timeoutSeconds,
                  std::string& error, bool* timedOut = nullptr);

// How an SMTP client gets its connection to a host: over TCP with ConnectWithin, or, in a
// test, to a scripted peer. Returns a connected stream descriptor the caller owns, or -1
// with `error` (and `timedOut`) set as ConnectWithin sets them.
class Connector {
  public:
    virtual ~Connector() = default;
    virtual int Connect(const std::string& address, unsigned short port, uint32_t timeoutSeconds,
                        std::string& error, bool& timedOut) = 0;
};

// The connector over TCP (ConnectWithin). Any thread.
Connector& TcpConnector();

// "192.0.2.1:25" or "[2001:db8::1]:25" for the log and replies.
std::string AddressWithPort(const std::string& address, unsigned short port);
