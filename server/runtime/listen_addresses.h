// The LISTENADDRESS setting: the local addresses the server's services listen on, read by
// the listeners and by rundle (which hands bounces back to the local server there).
// Pure functions; thread safe.
#pragma once

#include <string>
#include <vector>

// The addresses of a LISTENADDRESS text: items separated by commas, blanks around them and
// empty items dropped, "[...]" brackets around an IPv6 address removed. An empty or absent
// (null) text gives the built-in {"0.0.0.0", "::"}: every IPv4 and every IPv6 address (the
// IPv6 socket is IPv6 only, so the two never overlap). Items are not checked here: one that is no
// address fails where it is used.
std::vector<std::string> SplitListenAddresses(const char* text);

// Where a local client reaches the server: the listen addresses (SplitListenAddresses, or
// Config::listenAddresses) with each wildcard ("0.0.0.0", "::") replaced by the loopback
// address of its family.
std::vector<std::string> LocalServerAddresses(std::vector<std::string> addresses);
