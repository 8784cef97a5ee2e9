// SPF (RFC 7208): may the client at an address send mail for the MAIL FROM domain (or, for
// the null reverse-path, the HELO name)? CheckSpf runs check_host() with every mechanism
// (all, include, a, mx, ptr, ip4, ip6, exists, with CIDR lengths), the modifiers redirect=
// and exp= (unknown ones ignored), macros, and the limits: 10 DNS-querying terms, 2 void
// look-ups, 10 names per MX or PTR, and a time limit for the whole check.
//
// The DNS comes through a DnsResolver (usually a CachingDnsResolver in front of
// CaresDnsResolver). A check belongs to the thread that runs it; checks on different threads
// may share one resolver.
#pragma once

#include <chrono>
#include <string>

#include "server/dns/dns_resolver.h"

enum class SpfResult { None, Neutral, Pass, Fail, SoftFail, TempError, PermError };

// "none", "neutral", "pass", "fail", "softfail", "temperror", "permerror".
const char* SpfResultName(SpfResult result);

struct SpfRequest {
    std::string client;    // the client's IP address, IPv4 or IPv6 text
    std::string helo;      // the HELO/EHLO name as given
    std::string mailFrom;  // the reverse-path without <>; "" for the null reverse-path
    std::string receiver;  // this host's name, for %{r} in explanations ("unknown" if empty)
};

struct SpfOptions {
    // The whole check, every look-up included; a check not done by then is temperror.
    std::chrono::milliseconds timeLimit{20000};
    // Explanation of a fail whose record gives none (or an unusable one); macros expand.
    std::string defaultExplanation = "%{i} is not one of %{d}'s designated mail servers";
    unsigned lookupLimit = 10;     // DNS-querying terms (include, a, mx, ptr, exists, redirect)
    unsigned voidLookupLimit = 2;  // look-ups answered with no record or no such name
};

struct SpfOutcome {
    SpfResult result = SpfResult::None;
    std::string identity;     // "mailfrom" or "helo": which one was checked
    std::string domain;       // the domain checked
    std::string sender;       // <sender> as used ("postmaster@" + domain without a local part)
    std::string explanation;  // fail only: the domain's explanation (exp=) or the default
    std::string reason;       // what decided it, for the Authentication-Results comment and the log
};

SpfOutcome CheckSpf(DnsResolver& dns, const SpfRequest& request, const SpfOptions& options = {});

// Checks an SPF record's syntax as check_host() would before using it (for fuzzing and
// --check): true when `record` is a valid "v=spf1" record; otherwise `error` says why.
bool SpfRecordValid(const std::string& record, std::string& error);
