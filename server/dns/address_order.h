// The order to try one host's addresses in: destination address selection of RFC 6724 6, as
// the system's host look-up sorts what it returns. Rules 1 (an address this host has no
// route to goes last), 2 (matching scope), 5 (matching label), 6 (higher precedence), 8
// (smaller scope), 9 (longest matching prefix, between IPv6 addresses) and 10 (the order
// given), with the default policy table; the source address for each destination is the one
// the kernel picks for a UDP socket connected to it (nothing is sent).
#pragma once

#include <functional>
#include <string>
#include <vector>

// Numeric addresses (IPv4 dotted, IPv6 text) put in order; text that is no address goes last.
void OrderDestinations(std::vector<std::string>& addresses);

// The source address the kernel picks for a UDP socket connected to `destination` (a
// numeric address; nothing is sent); "" with `why` in the system's words when there is no
// route there.
std::string RouteSourceAddress(const std::string& destination, std::string& why);

// The same with the source address given by `sourceFor` ("" when there is no route).
void OrderDestinationsFrom(std::vector<std::string>& addresses,
                           const std::function<std::string(const std::string&)>& sourceFor);
