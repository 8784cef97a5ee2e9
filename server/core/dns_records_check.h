// `tolvane --check` with DNSSERVER set or `--dns` given: looks up the records that receivers
// judge the server's mail by, for every domain of the DKIM key table: each key's DKIM record
// (SELECTOR._domainkey.DOMAIN, whose p= must be the key's public key), the domain's SPF record
// and its DMARC record (_dmarc.DOMAIN; the domain itself, not its organisational domain).
// Main thread; one line per record.
#pragma once

#include <cstdio>

// Prints a line per record, "...: OK" or what is wrong; returns the number of problems.
int ReportDnsRecords(FILE* out);
