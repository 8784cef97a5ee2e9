// DMARC (RFC 7489) for an incoming message: the author domain's policy record, found at
// _dmarc.DOMAIN or else at _dmarc.ORGANISATIONAL-DOMAIN, and the identifier alignment of
// the SPF and DKIM results with the From domain; the result and the policy to apply.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/dns/dns_resolver.h"
#include "server/mailauth/dkim_verifier.h"

enum class DmarcResult { None, Pass, Fail, TempError, PermError };
enum class DmarcPolicy { None, Quarantine, Reject };

// "none", "pass", "fail", "temperror", "permerror" (RFC 8601 / RFC 7489 11.2).
const char* DmarcResultName(DmarcResult result);
// "none", "quarantine", "reject".
const char* DmarcPolicyName(DmarcPolicy policy);

// A policy record as read (RFC 7489 6.3). Tags the evaluation does not use (rua, ruf, fo,
// rf, ri) are not kept.
struct DmarcRecord {
    DmarcPolicy policy = DmarcPolicy::None;           // p=
    DmarcPolicy subdomainPolicy = DmarcPolicy::None;  // sp=, p= when absent
    bool strictDkim = false;                          // adkim=s
    bool strictSpf = false;                           // aspf=s
    int percent = 100;                                // pct=
};

// Reads one TXT record. False when it is no DMARC policy record to use: not starting
// with "v=DMARC1", a broken tag list, or no valid p= (or a bad sp=) and no valid rua= (with
// a valid rua= such a record counts as p=none, RFC 7489 6.6.3). Bad values of adkim, aspf
// and pct give their defaults.
bool ParseDmarcRecord(std::string_view text, DmarcRecord& record);

struct DmarcInput {
    // The domains of the RFC5322.From addresses (MessageAuthor::domains); "" stands for an
    // address without a usable domain.
    std::vector<std::string> authorDomains;
    // Whether SPF passed, and for which domain (the MAIL FROM domain, or the HELO name when
    // the reverse path was empty).
    bool spfPass = false;
    std::string spfDomain;
    // The DKIM results; those that passed count with their d=.
    std::vector<DkimVerdict> dkim;
    // 0..99 for pct= sampling (the policy applies when it is below pct); -1 draws one.
    int sample = -1;
};

struct DmarcVerdict {
    DmarcResult result = DmarcResult::None;
    std::string domain;        // the author domain (header.from)
    std::string policyDomain;  // where the record was found ("" when none)
    // The record's policy for this domain (p=, or sp= for a domain below the organisational
    // domain whose record it is).
    DmarcPolicy policy = DmarcPolicy::None;
    // What to do with the message: `policy` on fail, one step milder when pct= sampled the
    // message out (reject -> quarantine -> none); none unless the result is fail.
    DmarcPolicy disposition = DmarcPolicy::None;
    bool sampledOut = false;
    bool dkimAligned = false, spfAligned = false;
    std::string reason;  // in words, for the log and the Authentication-Results comment
};

// Evaluates DMARC for a message. A message with several author domains (several From
// addresses) is evaluated for each distinct domain and gets the strictest outcome (RFC 7489
// 6.6.1); with no author domain, or one address without a domain, the result is none.
// `lookup` gives the TXT records of a name.
DmarcVerdict EvaluateDmarc(const DmarcInput& input,
                           const std::function<DnsAnswer(const std::string&)>& lookup);

// Whether `a` and `b` are aligned: the same name (strict), or the same organisational
// domain (relaxed).
bool DmarcAligned(std::string_view a, std::string_view b, bool strict);
