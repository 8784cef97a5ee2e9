// DMARC: organisational domains by the system's public suffix list, reading policy records,
// policy discovery, alignment (relaxed and strict), subdomain policy, pct sampling, and
// messages with no or several author domains.
#include "server/mailauth/dmarc.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/dns/dns_fake.h"
#include "server/mailauth/public_suffix.h"

namespace {

TEST(PublicSuffix, OrganizationalDomains) {
    struct Case {
        const char* domain;
        const char* organizational;
    } cases[] = {
        {"mail.example.co.uk", "example.co.uk"},
        {"a.b.mail.example.co.uk", "example.co.uk"},
        {"example.co.uk", "example.co.uk"},
        {"co.uk", "co.uk"},
        {"Mail.Example.COM.", "example.com"},
        {"example.com", "example.com"},
        {"x.y.example.org", "example.org"},
        {"host.city.kawasaki.jp", "city.kawasaki.jp"},  // "!city.kawasaki.jp", an exception
        {"a.b.unknowntld", "b.unknowntld"},             // the default rule "*"
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(OrganizationalDomain(c.domain), c.organizational);
}

TEST(Dmarc, ReadsPolicyRecords) {
    struct Case {
        const char* text;
        bool usable;
        DmarcPolicy p = DmarcPolicy::None, sp = DmarcPolicy::None;
        bool strictDkim = false, strictSpf = false;
        int percent = 100;
    } cases[] = {
        {"v=DMARC1; p=reject", true, DmarcPolicy::Reject, DmarcPolicy::Reject, false, false, 100},
        {"v=DMARC1;p=Quarantine;sp=none;adkim=s;aspf=s;pct=20;rua=mailto:d@example.com", true,
         DmarcPolicy::Quarantine, DmarcPolicy::None, true, true, 20},
        {"v=DMARC1; p=none; adkim=x; aspf=; pct=101; fo=1; future=tag", true, DmarcPolicy::None,
         DmarcPolicy::None, false, false, 100},
        {"v=DMARC1; p=reject; pct=-1", true, DmarcPolicy::Reject, DmarcPolicy::Reject, false, false,
         100},
        // No valid p= but a report address: taken as p=none (RFC 7489 6.6.3).
        {"v=DMARC1; p=block; rua=mailto:d@example.com", true, DmarcPolicy::None, DmarcPolicy::None,
         false, false, 100},
        {"v=DMARC1; rua=mailto:d@example.com", true, DmarcPolicy::None, DmarcPolicy::None, false,
         false, 100},
        {"v=DMARC1; p=reject; sp=bogus; rua=mailto:d@example.com", true, DmarcPolicy::None,
         DmarcPolicy::None, false, false, 100},
        {"v=DMARC1; p=block", false},
        {"v=DMARC1; p=reject; sp=bogus", false},
        {"v=DMARC1", false},
        {"p=reject; v=DMARC1", false},
        {"v=dmarc1; p=reject", false},
        {"v=DMARC10; p=reject", false},
        {"v=spf1 -all", false},
        {"v=DMARC1; p=reject; p=none", false},
    };
    for (const Case& c : cases) {
        DmarcRecord record;
        ASSERT_EQ(ParseDmarcRecord(c.text, record), c.usable) << c.text;
        if (!c.usable) continue;
        EXPECT_EQ(record.policy, c.p) << c.text;
        EXPECT_EQ(record.subdomainPolicy, c.sp) << c.text;
        EXPECT_EQ(record.strictDkim, c.strictDkim) << c.text;
        EXPECT_EQ(record.strictSpf, c.strictSpf) << c.text;
        EXPECT_EQ(record.percent, c.percent) << c.text;
    }
}

DkimVerdict Dkim(const char* domain, DkimResult result = DkimResult::Pass) {
    DkimVerdict verdict;
    verdict.result = result;
    verdict.domain = domain;
    return verdict;
}

// A zone: example.com and example.co.uk with relaxed and strict records.
FakeDnsResolver& Zone() {
    static FakeDnsResolver* dns = [] {
        auto* zone = new FakeDnsResolver;
        zone->AddTxt("_dmarc.example.com", "v=DMARC1; p=reject; sp=quarantine");
        zone->AddTxt("_dmarc.example.com", "some other text");
        zone->AddTxt("_dmarc.strict.example", "v=DMARC1; p=reject; adkim=s; aspf=s");
        zone->AddTxt("_dmarc.example.co.uk", "v=DMARC1; p=quarantine");
        zone->AddTxt("_dmarc.half.example", "v=DMARC1; p=reject; pct=50");
        zone->AddTxt("_dmarc.own.example.com", "v=DMARC1; p=none");
        zone->AddTxt("_dmarc.two.example", "v=DMARC1; p=reject");
        zone->AddTxt("_dmarc.two.example", "v=DMARC1; p=none");
        zone->AddTxt("_dmarc.broken.example", "v=DMARC1; p=block");
        zone->AddTimeout("_dmarc.slow.example");
        return zone;
    }();
    return *dns;
}

TEST(Dmarc, EvaluatesAlignmentAndPolicy) {
    struct Case {
        const char* name;
        std::vector<std::string> from;
        bool spfPass;
        const char* spfDomain;
        std::vector<DkimVerdict> dkim;
        DmarcResult result;
        DmarcPolicy policy, disposition;
        const char* policyDomain;
        int sample = 0;
    } cases[] = {
        {"DKIM aligned exactly",
         {"example.com"},
         false,
         "",
         {Dkim("example.com")},
         DmarcResult::Pass,
         DmarcPolicy::Reject,
         DmarcPolicy::None,
         "example.com"},
        {"DKIM relaxed: a subdomain signs",
         {"example.com"},
         false,
         "",
         {Dkim("mail.example.com")},
         DmarcResult::Pass,
         DmarcPolicy::Reject,
         DmarcPolicy::None,
         "example.com"},
        {"SPF relaxed: the bounce domain is a subdomain",
         {"example.com"},
         true,
         "bounce.example.com",
         {},
         DmarcResult::Pass,
         DmarcPolicy::Reject,
         DmarcPolicy::None,
         "example.com"},
        {"DKIM of another domain",
         {"example.com"},
         false,
         "",
         {Dkim("example.net")},
         DmarcResult::Fail,
         DmarcPolicy::Reject,
         DmarcPolicy::Reject,
         "example.com"},
        {"DKIM aligned but failed, SPF unaligned",
         {"example.com"},
         true,
         "example.net",
         {Dkim("example.com", DkimResult::Fail), Dkim("example.net")},
         DmarcResult::Fail,
         DmarcPolicy::Reject,
         DmarcPolicy::Reject,
         "example.com"},
        {"SPF aligned but not passed",
         {"example.com"},
         false,
         "example.com",
         {},
         DmarcResult::Fail,
         DmarcPolicy::Reject,
         DmarcPolicy::Reject,
         "example.com"},
        {"a suffix lookalike is not aligned",
         {"example.com"},
         false,
         "",
         {Dkim("badexample.com")},
         DmarcResult::Fail,
         DmarcPolicy::Reject,
         DmarcPolicy::Reject,
         "example.com"},
        {"strict DKIM: a subdomain is not enough",
         {"strict.example"},
         true,
         "mx.strict.example",
         {Dkim("mail.strict.example")},
         DmarcResult::Fail,
         DmarcPolicy::Reject,
         DmarcPolicy::Reject,
         "strict.example"},
        {"strict SPF: exact domain",
         {"strict.example"},
         true,
         "Strict.Example.",
         {},
         DmarcResult::Pass,
         DmarcPolicy::Reject,
         DmarcPolicy::None,
         "strict.example"},
        {"subdomain: sp= of the organisational domain",
         {"news.example.com"},
         false,
         "",
         {},
         DmarcResult::Fail,
         DmarcPolicy::Quarantine,
         DmarcPolicy::Quarantine,
         "example.com"},
        {"subdomain aligned with its organisational domain",
         {"news.example.com"},
         false,
         "",
         {Dkim("example.com")},
         DmarcResult::Pass,
         DmarcPolicy::Quarantine,
         DmarcPolicy::None,
         "example.com"},
        {"subdomain with a record of its own",
         {"own.example.com"},
         false,
         "",
         {},
         DmarcResult::Fail,
         DmarcPolicy::None,
         DmarcPolicy::None,
         "own.example.com"},
        {"two labels below co.uk",
         {"mail.example.co.uk"},
         false,
         "",
         {Dkim("other.co.uk")},
         DmarcResult::Fail,
         DmarcPolicy::Quarantine,
         DmarcPolicy::Quarantine,
         "example.co.uk"},
        {"aligned under co.uk",
         {"mail.example.co.uk"},
         true,
         "example.co.uk",
         {},
         DmarcResult::Pass,
         DmarcPolicy::Quarantine,
         DmarcPolicy::None,
         "example.co.uk"},
        {"no record",
         {"norecord.example"},
         false,
         "",
         {},
         DmarcResult::None,
         DmarcPolicy::None,
         DmarcPolicy::None,
         ""},
        {"two DMARC records count as none",
         {"two.example"},
         false,
         "",
         {},
         DmarcResult::None,
         DmarcPolicy::None,
         DmarcPolicy::None,
         ""},
        {"a record without a valid p=",
         {"broken.example"},
         false,
         "",
         {},
         DmarcResult::None,
         DmarcPolicy::None,
         DmarcPolicy::None,
         ""},
        {"look-up failed",
         {"slow.example"},
         false,
         "",
         {},
         DmarcResult::TempError,
         DmarcPolicy::None,
         DmarcPolicy::None,
         ""},
        {"pct=50, sampled in",
         {"half.example"},
         false,
         "",
         {},
         DmarcResult::Fail,
         DmarcPolicy::Reject,
         DmarcPolicy::Reject,
         "half.example",
         49},
        {"pct=50, sampled out: one step milder",
         {"half.example"},
         false,
         "",
         {},
         DmarcResult::Fail,
         DmarcPolicy::Reject,
         DmarcPolicy::Quarantine,
         "half.example",
         50},
        {"no From address",
         {},
         true,
         "example.com",
         {},
         DmarcResult::None,
         DmarcPolicy::None,
         DmarcPolicy::None,
         ""},
        {"a From address without a domain",
         {"example.com", ""},
         false,
         "",
         {},
         DmarcResult::None,
         DmarcPolicy::None,
         DmarcPolicy::None,
         ""},
        {"several From domains, one failing: the strictest",
         {"example.co.uk", "example.com"},
         false,
         "",
         {Dkim("example.co.uk")},
         DmarcResult::Fail,
         DmarcPolicy::Reject,
         DmarcPolicy::Reject,
         "example.com"},
        {"the same domain twice",
         {"example.com", "EXAMPLE.com"},
         false,
         "",
         {Dkim("example.com")},
         DmarcResult::Pass,
         DmarcPolicy::Reject,
         DmarcPolicy::None,
         "example.com"},
    };
    for (const Case& c : cases) {
        DmarcInput input;
        input.authorDomains = c.from;
        input.spfPass = c.spfPass;
        input.spfDomain = c.spfDomain;
        input.dkim = c.dkim;
        input.sample = c.sample;
        const DmarcVerdict verdict = EvaluateDmarc(
            input, TxtLookupThrough(Zone(), DnsClock::now() + std::chrono::seconds(30)));
        EXPECT_EQ(DmarcResultName(verdict.result), std::string(DmarcResultName(c.result)))
            << c.name << ": " << verdict.reason;
        EXPECT_EQ(verdict.policy, c.policy) << c.name;
        EXPECT_EQ(verdict.disposition, c.disposition) << c.name;
        EXPECT_EQ(verdict.policyDomain, c.policyDomain) << c.name;
    }
}

// Without a fixed sample, pct=50 applies the policy to some messages and not to others.
TEST(Dmarc, SamplesByPct) {
    DmarcInput input;
    input.authorDomains = {"half.example"};
    int applied = 0;
    for (int i = 0; i < 400; ++i) {
        const DmarcVerdict verdict = EvaluateDmarc(
            input, TxtLookupThrough(Zone(), DnsClock::now() + std::chrono::seconds(30)));
        ASSERT_EQ(verdict.result, DmarcResult::Fail);
        if (verdict.disposition == DmarcPolicy::Reject) ++applied;
    }
    EXPECT_GT(applied, 100);
    EXPECT_LT(applied, 300);
}

}  // namespace
