/*
 * Judges a message by the DMARC records of its author domains, from DKIM and SPF results and a DNS
 * look-up that the caller supplies. EvaluateDmarc normalises the domains, drops repeats, runs
 * EvaluateDomain on each and keeps the strongest outcome. EvaluateDomain finds the record, at the
 * domain itself or else at its organisational domain, and passes when DKIM or SPF succeeded for an
 * aligned domain. Otherwise the record's policy, perhaps softened by its percentage, becomes the
 * disposition. Nothing is kept between calls but a random generator per thread.
 */
#include "server/mailauth/dmarc.h"

#include <algorithm>
#include <random>

#include "common/ascii_case.h"

#include "server/mailauth/dkim_text.h"
#include "server/mailauth/public_suffix.h"

namespace {

// Leaves `policy` untouched for an unknown word, so the return value must be looked at.
bool ParsePolicy(std::string_view value, DmarcPolicy& policy) {
    const std::string lower = LowerAscii(value);
    if (lower == "none") {
        policy = DmarcPolicy::None;
    } else if (lower == "quarantine") {
        policy = DmarcPolicy::Quarantine;
    } else if (lower == "reject") {
        policy = DmarcPolicy::Reject;
    } else {
        return false;
    }
    return true;
}

// A rua= with at least one URI that has a scheme ("mailto:...").
bool HasReportAddress(const DkimTag* rua) {
    if (rua == nullptr) return false;
    std::string_view value = rua->value;
    // The last item sets `at` to size + 1, which ends the loop. `at` equal to size is an empty
    // item after a final comma, still a legal start for substr.
    for (size_t at = 0; at <= value.size();) {
        size_t comma = value.find(',', at);
        if (comma == std::string_view::npos) comma = value.size();
        const std::string_view uri = DkimTrimmed(value.substr(at, comma - at));
        const size_t colon = uri.find(':');
        // Needs text on both sides of the colon: "mailto:" and ":x" do not count.
        if (colon != std::string_view::npos && colon > 0 && colon + 1 < uri.size()) return true;
        at = comma + 1;
    }
    return false;
}

// The first tag of a record is v=DMARC1.
bool IsDmarcRecord(std::string_view text) {
    std::vector<DkimTag> tags;
    const size_t semicolon = text.find(';');
    // Parses only up to the first semicolon, so a record broken further on still counts as a DMARC
    // record here; ParseDmarcRecord judges the rest.
    if (!DkimParseTags(text.substr(0, semicolon), tags).empty() || tags.size() != 1) return false;
    return tags[0].name == "v" && tags[0].value == "DMARC1";
}

// One step down: reject becomes quarantine, quarantine becomes none, and none stays.
DmarcPolicy Milder(DmarcPolicy policy) {
    return policy == DmarcPolicy::Reject ? DmarcPolicy::Quarantine : DmarcPolicy::None;
}

// Makes "Example.COM." and "example.com" compare equal. A name of dots alone becomes empty, which
// callers must handle.
std::string WithoutFinalDot(std::string_view name) {
    std::string out = LowerAscii(name);
    while (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

int DrawSample() {
    // One generator per thread, so that concurrent draws need no lock. Results run from 0 to 99,
    // both included.
    thread_local std::mt19937 generator{std::random_device{}()};
    return std::uniform_int_distribution<int>(0, 99)(generator);
}

enum class Found { Record, Nothing, Failed };

// The one DMARC record at _dmarc.`domain` (RFC 7489 6.6.3 steps 1-3): Nothing when there
// is none or more than one.
Found LookUpRecord(const std::string& domain,
                   const std::function<DnsAnswer(const std::string&)>& lookup, std::string& text,
                   std::string& reason) {
    const std::string name = "_dmarc." + domain;
    const DnsAnswer answer = lookup ? lookup(name) : DnsAnswer{};
    if (answer.status == DnsAnswer::Status::Failed) {
        reason = "the look-up of " + name + " failed" +
                 (answer.reason.empty() ? "" : ": " + answer.reason);
        return Found::Failed;
    }
    size_t count = 0;
    // Other TXT records at the name are skipped. With several DMARC records `text` holds the last
    // one, but the count then makes the answer Nothing and the text is not used.
    for (const std::string& candidate : answer.texts) {
        if (!IsDmarcRecord(candidate)) continue;
        text = candidate;
        ++count;
    }
    return count == 1 ? Found::Record : Found::Nothing;
}

DmarcVerdict EvaluateDomain(const std::string& domain, const DmarcInput& input,
                            const std::function<DnsAnswer(const std::string&)>& lookup) {
    DmarcVerdict verdict;
    verdict.domain = domain;
    const std::string organizational = OrganizationalDomain(domain);
    std::string text;
    Found found = LookUpRecord(domain, lookup, text, verdict.reason);
    verdict.policyDomain = domain;
    // Several records at the domain count as Nothing and lead here too. A failed look-up does not:
    // the domain may have a record of its own, so the result is TempError instead of another
    // domain's policy.
    if (found == Found::Nothing && organizational != domain) {
        found = LookUpRecord(organizational, lookup, text, verdict.reason);
        verdict.policyDomain = organizational;
    }
    if (found == Found::Failed) {
        verdict.policyDomain.clear();
        verdict.result = DmarcResult::TempError;
        return verdict;
    }
    if (found == Found::Nothing) {
        verdict.policyDomain.clear();
        verdict.reason = "no DMARC record for " + domain;
        return verdict;
    }
    DmarcRecord record;
    if (!ParseDmarcRecord(text, record)) {
        verdict.reason = "the DMARC record at _dmarc." + verdict.policyDomain + " is not usable";
        verdict.policyDomain.clear();
        return verdict;
    }
    // A record found at the organisational domain applies through sp=: if news.example.com has no
    // record and example.com says p=reject; sp=none, mail from news.example.com gets none.
    verdict.policy = verdict.policyDomain == domain ? record.policy : record.subdomainPolicy;
    // One aligned pass is enough. A signature with the result Policy, covering only part of the
    // body, does not count.
    for (const DkimVerdict& dkim : input.dkim)
        if (dkim.result == DkimResult::Pass && DmarcAligned(dkim.domain, domain, record.strictDkim))
            verdict.dkimAligned = true;
    // Worked out even when DKIM is already aligned, so that the verdict reports both.
    verdict.spfAligned = input.spfPass && DmarcAligned(input.spfDomain, domain, record.strictSpf);
    if (verdict.dkimAligned || verdict.spfAligned) {
        verdict.result = DmarcResult::Pass;
        return verdict;
    }
    verdict.result = DmarcResult::Fail;
    verdict.reason = "neither DKIM nor SPF passed aligned with " + domain;
    // A caller can fix the draw by passing a sample; a negative one asks for a random number.
    const int sample = input.sample >= 0 ? input.sample : DrawSample();
    // With pct=30, samples 0 to 29 get the full policy and 30 to 99 the milder one. pct=100 lets
    // no draw out, pct=0 lets all out.
    verdict.sampledOut = sample >= record.percent;
    verdict.disposition = verdict.sampledOut ? Milder(verdict.policy) : verdict.policy;
    return verdict;
}

// How strong an outcome is, for a message with several author domains.
int Strength(const DmarcVerdict& verdict) {
    switch (verdict.result) {
        case DmarcResult::Fail:
            // The base of 10 puts any failure above every other result. Adding the disposition
            // relies on DmarcPolicy being declared from mildest to strictest. Pass ranks lowest,
            // so one passing domain cannot hide another that fails.
            return 10 + static_cast<int>(verdict.disposition);
        case DmarcResult::TempError:
            return 3;
        case DmarcResult::PermError:
            return 2;
        case DmarcResult::None:
            return 1;
        case DmarcResult::Pass:
            return 0;
    }
    return 0;
}

}  // namespace

const char* DmarcResultName(DmarcResult result) {
    switch (result) {
        case DmarcResult::None:
            return "none";
        case DmarcResult::Pass:
            return "pass";
        case DmarcResult::Fail:
            return "fail";
        case DmarcResult::TempError:
            return "temperror";
        case DmarcResult::PermError:
            return "permerror";
    }
    return "none";
}

const char* DmarcPolicyName(DmarcPolicy policy) {
    switch (policy) {
        case DmarcPolicy::None:
            return "none";
        case DmarcPolicy::Quarantine:
            return "quarantine";
        case DmarcPolicy::Reject:
            return "reject";
    }
    return "none";
}

bool ParseDmarcRecord(std::string_view text, DmarcRecord& record) {
    // Clears what an earlier use left, so that absent tags get their defaults.
    record = DmarcRecord{};
    std::vector<DkimTag> tags;
    if (!IsDmarcRecord(text) || !DkimParseTags(text, tags).empty()) return false;
    auto tag = [&tags](const char* name) { return DkimFindTag(tags, name); };
    const DkimTag* p = tag("p");
    const DkimTag* sp = tag("sp");
    bool valid = p != nullptr && ParsePolicy(p->value, record.policy);
    if (valid && sp != nullptr) valid = ParsePolicy(sp->value, record.subdomainPolicy);
    if (valid && sp == nullptr) record.subdomainPolicy = record.policy;
    if (!valid) {
        // A missing or bad policy is forgiven when the domain asks for reports: both policies
        // become none, even if p= was good and only sp= was wrong.
        if (!HasReportAddress(tag("rua"))) return false;
        record.policy = record.subdomainPolicy = DmarcPolicy::None;
    }
    // Any value other than "s" means relaxed, without an error.
    if (const DkimTag* adkim = tag("adkim")) record.strictDkim = LowerAscii(adkim->value) == "s";
    if (const DkimTag* aspf = tag("aspf")) record.strictSpf = LowerAscii(aspf->value) == "s";
    if (const DkimTag* pct = tag("pct")) {
        const std::string& value = pct->value;
        // Three digits at most keep std::stoi from throwing. An unusable value such as "101" or
        // "abc" is ignored and the default stays.
        if (!value.empty() && value.size() <= 3 &&
            value.find_first_not_of("0123456789") == std::string::npos) {
            const int percent = std::stoi(value);
            if (percent <= 100) record.percent = percent;
        }
    }
    return true;
}

bool DmarcAligned(std::string_view a, std::string_view b, bool strict) {
    const std::string first = WithoutFinalDot(a), second = WithoutFinalDot(b);
    // Without this, two empty names would count as aligned.
    if (first.empty() || second.empty()) return false;
    if (strict) return first == second;
    // mail.example.com and news.example.com both reduce to example.com, so they align here but not
    // in strict mode.
    return OrganizationalDomain(first) == OrganizationalDomain(second);
}

DmarcVerdict EvaluateDmarc(const DmarcInput& input,
                           const std::function<DnsAnswer(const std::string&)>& lookup) {
    DmarcVerdict verdict;
    if (input.authorDomains.empty()) {
        verdict.reason = "the message has no From address";
        return verdict;
    }
    std::vector<std::string> domains;
    for (const std::string& author : input.authorDomains) {
        const std::string domain = WithoutFinalDot(author);
        if (domain.empty()) {
            // One author without a domain ends the evaluation for the whole message, before any
            // look-up.
            verdict.reason = "a From address has no domain";
            return verdict;
        }
        // Repeats are dropped to save look-ups; the order of first appearance is kept.
        if (std::find(domains.begin(), domains.end(), domain) == domains.end())
            domains.push_back(domain);
    }
    verdict = EvaluateDomain(domains[0], input, lookup);
    for (size_t i = 1; i < domains.size(); ++i) {
        DmarcVerdict other = EvaluateDomain(domains[i], input, lookup);
        // Strictly greater, so between equally strong outcomes the earlier author domain is
        // reported.
        if (Strength(other) > Strength(verdict)) verdict = std::move(other);
    }
    return verdict;
}
