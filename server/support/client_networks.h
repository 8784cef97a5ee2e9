// Client address lists such as RELAYCLIENTS: a comma list of IPv4 and IPv6 addresses and
// networks ("127.0.0.0/8, ::1, 192.0.2.7, 2001:db8::/32"). Blanks around an entry and
// empty entries are dropped. An entry that is no address, has a bad prefix length, or a
// prefix of 0 (every address) is malformed: it matches nothing, so a slip in the list can
// never open it to everyone. IPv4-mapped IPv6 addresses (::ffff:192.0.2.7), of a client or
// of an entry, count as their IPv4 address. Pure functions; thread safe.
#pragma once

// standard
#include <cstdint>
#include <string>
#include <vector>

// The list in force when RELAYCLIENTS is not set: the loopback addresses, so programs on
// the server's own machine can send.
inline constexpr char kDefaultRelayClients[] = "127.0.0.0/8, ::1";

// One parsed entry: the network's address bytes (4 for IPv4, 16 for IPv6) and how many
// leading bits of a client's address must equal them.
struct ClientNetwork {
    bool ipv6 = false;
    uint8_t bytes[16] = {};
    int prefixBits = 0;
};

// Parses one entry (blanks already removed): an address, or an address, "/" and a prefix
// length of 1-32 (IPv4) or 1-128 (IPv6) in decimal. Host bits beyond the prefix are
// ignored. False, `out` unspecified, for anything else.
bool ParseClientNetwork(const std::string& text, ClientNetwork& out);

// True when the numeric address text `address` ("192.0.2.7", "::1", "::ffff:127.0.0.1")
// lies in `network`. False for a text that is no address.
bool AddressInNetwork(const char* address, const ClientNetwork& network);

// True when `address` lies in a well-formed entry of `list` (null or empty: none).
bool AddressInClientList(const char* list, const char* address);

// The malformed entries of `list`, in order, as written (blanks around them removed).
std::vector<std::string> MalformedClientEntries(const char* list);
