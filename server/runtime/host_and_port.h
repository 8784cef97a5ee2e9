// "host[:port]" texts of the settings RELAYHOST and DNSSERVER. Pure; thread safe.
#pragma once

#include <string>

struct HostAndPort {
    std::string host;
    unsigned short port = 25;
};

// Reads "host", "host:port", "[ip]:port" or "[2001:db8::1]:port" (IPv6 only in
// brackets). False (out unchanged) for an empty host, a host with blanks, a port of 0 or
// above 65535, or text after the port.
bool ParseHostAndPort(const char* text, unsigned short defaultPort, HostAndPort& out);

// A parsed name server (DNSSERVER) as the resolver takes it: "ip:port", or "[ipv6]:port" for
// a host with ":".
std::string NameServerText(const HostAndPort& server);

// A port text: decimal digits only, 1-65535.
bool ParsePortNumber(const char* text, unsigned short& port);
