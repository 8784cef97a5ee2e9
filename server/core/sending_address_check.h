// `tolvane --check --dns` (or --check with DNSSERVER set): what receivers see of the address
// the server's mail leaves from. The sending address is the first address LISTENADDRESS
// names that is no wildcard (a server set up on one address of a host), else the source
// address the kernel picks for the default route (a UDP connect() towards a documentation
// address, which sends nothing). Three checks, each a line "...: OK" or what is wrong:
//   - the PTR record of the address (reverse DNS);
//   - forward confirmation: a name of that PTR record has an A or AAAA record that is the
//     address again (receivers distrust a reverse name that does not lead back);
//   - SPF of ME: check_host() for the address with postmaster@ME as sender gives pass.
// Main thread; asks only the name server DNSSERVER names (else the system's).
#pragma once

#include <cstdio>
#include <string>

// The sending address as text, or "" (with `why` set) when there is none to find.
std::string SendingAddress(std::string& why);

// Prints the lines; returns the number of problems.
int ReportSendingAddress(FILE* out);
