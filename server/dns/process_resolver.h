// ProcessDnsResolver: the resolver every part of a process asks through: c-ares for one name
// server (DNSSERVER as c-ares takes it, "" for the system's) and time-out, behind the
// process's answer cache (SharedDnsCache), so an answer any part got is kept for its TTL for
// all. Asked again with the same name server, time-out and kind of look-up, it gives the same
// resolver; with others (the settings changed) a new one, while those still using the old one
// keep it. Safe from any thread; no look-up runs under its lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server/dns/dns_cares.h"

// Null, with `error` set, when c-ares cannot be set up for `nameServer`.
std::shared_ptr<DnsResolver> ProcessDnsResolver(const std::string& nameServer,
                                                uint32_t timeoutSeconds, std::string& error,
                                                CaresLookups lookups = CaresLookups::Records);
