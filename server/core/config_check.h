// `tolvane --check`: reads config.txt and every file it names as the server would and
// prints the settings that differ from the built-in values, then every problem with the
// config.txt line it comes from: keys and values the setting rules refuse, folders that
// are missing or not writable, files that cannot be read, a certificate and key that
// cannot serve. Only on the main thread, after the settings are read; starts nothing.
#pragma once

#include <cstdio>

// Prints the report to `out`; returns the exit status: 0 when clean, 1 otherwise. The DKIM,
// SPF and DMARC records of the key table's domains are looked up too when DNSSERVER is set
// or `dnsAsked` (--dns): without either, the check needs no network.
int RunConfigCheck(FILE* out, bool dnsAsked);
