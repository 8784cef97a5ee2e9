// SPF evaluation beyond the RFC 7208 suite (which mailauth.spf_rfc7208_suite runs): hostile
// and broken records end in the result the RFC gives and never hang; the time limit; the
// explanation and reason texts; threads sharing one cached resolver.
#include "server/mailauth/spf_check.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "server/dns/dns_cache.h"
#include "server/dns/dns_fake.h"
#include "server/mailauth/spf_macro.h"

namespace {

SpfOutcome Check(FakeDnsResolver& dns, const std::string& client,
                 const std::string& mailFrom = "user@example.org", const SpfOptions& options = {}) {
    SpfRequest request;
    request.client = client;
    request.helo = "helo.example.net";
    request.mailFrom = mailFrom;
    request.receiver = "mx.example.com";
    return CheckSpf(dns, request, options);
}

struct HostileCase {
    const char* name;
    const char* record;  // at example.org; "" for none
    SpfResult want;
};

TEST(SpfCheck, HostileRecordsEndInTheRfcResult) {
    const std::string huge = "v=spf1 " + std::string(70000, 'a') + " -all";
    std::string manyTerms = "v=spf1";
    for (int i = 0; i < 5000; ++i) manyTerms += " ip4:10.0.0." + std::to_string(i % 250);
    manyTerms += " -all";
    const HostileCase cases[] = {
        {"include loop", "v=spf1 include:example.org -all", SpfResult::PermError},
        {"redirect loop", "v=spf1 redirect=example.org", SpfResult::PermError},
        {"mutual include", "v=spf1 include:b.example.org -all", SpfResult::PermError},
        {"include without record", "v=spf1 include:nothing.example.org -all", SpfResult::PermError},
        {"redirect without record", "v=spf1 redirect=nothing.example.org", SpfResult::PermError},
        {"eleven a terms", "v=spf1 a a a a a a a a a a a -all", SpfResult::PermError},
        {"ten a terms then ip4", "v=spf1 a a a a a a a a a a ip4:192.0.2.1", SpfResult::Pass},
        {"three void look-ups", "v=spf1 a:v1.example.org a:v2.example.org a:v3.example.org -all",
         SpfResult::PermError},
        {"two void look-ups", "v=spf1 a:v1.example.org a:v2.example.org -all", SpfResult::Fail},
        {"huge term", huge.c_str(), SpfResult::PermError},
        {"thousands of ip4 terms", manyTerms.c_str(), SpfResult::Fail},
        {"NUL byte", "v=spf1 a:exa\0mple.org -all", SpfResult::PermError},
        {"tab between terms", "v=spf1\tip4:192.0.2.1 -all", SpfResult::None},
        {"tab inside", "v=spf1 ip4:192.0.2.1\t-all", SpfResult::PermError},
        {"bare percent", "v=spf1 exists:%.example.org -all", SpfResult::PermError},
        {"open macro", "v=spf1 exists:%{d -all", SpfResult::PermError},
        {"macro digits 0", "v=spf1 exists:%{d0}.example.org -all", SpfResult::PermError},
        {"macro huge digits", "v=spf1 exists:%{d99999}.example.org -all", SpfResult::PermError},
        {"cidr too long", "v=spf1 ip4:192.0.2.0/33 -all", SpfResult::PermError},
        {"cidr sign", "v=spf1 ip4:192.0.2.0/-1 -all", SpfResult::PermError},
        {"ip6 cidr 129", "v=spf1 ip6:2001:db8::/129 -all", SpfResult::PermError},
        {"version only", "v=spf1", SpfResult::Neutral},
        {"version glued", "v=spf1-all", SpfResult::None},
        {"empty modifier name", "v=spf1 =x -all", SpfResult::PermError},
        {"exp twice", "v=spf1 exp=a.example.org exp=b.example.org -all", SpfResult::PermError},
        {"unknown modifier", "v=spf1 x-custom=%{d} -all", SpfResult::Fail},
        {"mx over ten names", "v=spf1 mx:many.example.org -all", SpfResult::PermError},
        {"mx host time-out", "v=spf1 mx:slowmx.example.org -all", SpfResult::TempError},
        {"a time-out", "v=spf1 a:slow.example.org -all", SpfResult::TempError},
        {"ptr time-out is no match", "v=spf1 ptr -all", SpfResult::Fail},
        {"matching ip4", "v=spf1 -ip4:192.0.2.0/24 +all", SpfResult::Fail},
        {"softfail", "v=spf1 ~all", SpfResult::SoftFail},
        {"no record", "", SpfResult::None},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDnsResolver dns;
        // The NUL case needs its length: the table's texts are C strings otherwise.
        const std::string record = std::string(c.name) == "NUL byte"
                                       ? std::string("v=spf1 a:exa\0mple.org -all", 26)
                                       : std::string(c.record);
        if (!record.empty()) dns.AddTxt("example.org", record);
        dns.AddA("example.org", "203.0.113.1");
        dns.AddTxt("b.example.org", "v=spf1 include:example.org -all");
        dns.AddName("nothing.example.org");
        for (int i = 0; i < 11; ++i) {
            dns.AddMx("many.example.org", static_cast<uint16_t>(i),
                      "mx" + std::to_string(i) + ".example.org");
        }
        dns.AddMx("slowmx.example.org", 10, "slow.example.org");
        dns.AddTimeout("slow.example.org");
        dns.AddTimeout("1.2.0.192.in-addr.arpa");
        const SpfOutcome outcome = Check(dns, "192.0.2.1");
        EXPECT_EQ(SpfResultName(outcome.result), std::string(SpfResultName(c.want)))
            << outcome.reason;
        // Bounded work: the limit of 10 terms caps the look-ups of any record.
        EXPECT_LT(dns.QueryCount(), 60u);
    }
}

TEST(SpfCheck, TwoRecordsAndSyntaxErrorsArePermerrorWithAReason) {
    FakeDnsResolver dns;
    dns.AddTxt("example.org", "v=spf1 +all");
    dns.AddTxt("example.org", "v=spf1 -all");
    dns.AddTxt("broken.example.org", "v=spf1 ip4:192.0.2.1 frobnicate -all");
    SpfOutcome two = Check(dns, "192.0.2.1");
    EXPECT_EQ(two.result, SpfResult::PermError);
    EXPECT_NE(two.reason.find("more than one SPF record"), std::string::npos);
    SpfOutcome broken = Check(dns, "192.0.2.1", "x@broken.example.org");
    EXPECT_EQ(broken.result, SpfResult::PermError);
    EXPECT_NE(broken.reason.find("frobnicate"), std::string::npos) << broken.reason;
}

TEST(SpfCheck, ExplanationExpandsClientReceiverAndSender) {
    FakeDnsResolver dns;
    dns.AddTxt("example.org", "v=spf1 ip6:2001:db8::/32 -all exp=why.%{d}");
    dns.AddTxt("why.example.org", "%{l} from %{c} refused by %{r}; see %{S}");
    const SpfOutcome fail = Check(dns, "198.51.100.7", "jo+x@example.org");
    EXPECT_EQ(fail.result, SpfResult::Fail);
    EXPECT_EQ(fail.explanation,
              "jo+x from 198.51.100.7 refused by mx.example.com; see "
              "jo%2Bx%40example.org");
    EXPECT_EQ(fail.identity, "mailfrom");
    EXPECT_EQ(fail.domain, "example.org");

    const SpfOutcome pass = Check(dns, "2001:db8:5::1");
    EXPECT_EQ(pass.result, SpfResult::Pass);
    EXPECT_TRUE(pass.explanation.empty());
    EXPECT_NE(pass.reason.find("ip6:2001:db8::/32"), std::string::npos) << pass.reason;
}

TEST(SpfCheck, NullReversePathChecksTheHeloName) {
    FakeDnsResolver dns;
    dns.AddTxt("helo.example.net", "v=spf1 a -all");
    dns.AddA("helo.example.net", "192.0.2.9");
    const SpfOutcome outcome = Check(dns, "::ffff:192.0.2.9", "");
    EXPECT_EQ(outcome.result, SpfResult::Pass);
    EXPECT_EQ(outcome.identity, "helo");
    EXPECT_EQ(outcome.sender, "postmaster@helo.example.net");
}

TEST(SpfCheck, MalformedInputsAreNone) {
    FakeDnsResolver dns;
    dns.AddTxt("example.org", "v=spf1 -all");
    EXPECT_EQ(Check(dns, "not-an-address").result, SpfResult::None);
    EXPECT_EQ(Check(dns, "192.0.2.1", "user@[192.0.2.1]").result, SpfResult::None);
    EXPECT_EQ(Check(dns, "192.0.2.1", "user@localhost").result, SpfResult::None);
    EXPECT_EQ(Check(dns, "192.0.2.1", "user@" + std::string(300, 'a') + ".org").result,
              SpfResult::None);
    EXPECT_EQ(Check(dns, "192.0.2.1", "user@example.org.").result, SpfResult::Fail);
}

// A resolver that takes its time over every answer: the check's own time limit ends it.
class SlowResolver : public DnsResolver {
  public:
    explicit SlowResolver(DnsResolver& inner) : inner_(inner) {}
    std::vector<DnsAnswer> LookupAll(const std::vector<DnsQuery>& queries,
                                     DnsClock::time_point deadline) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return inner_.LookupAll(queries, deadline);
    }

  private:
    DnsResolver& inner_;
};

TEST(SpfCheck, TimeLimitGivesTemperror) {
    FakeDnsResolver zone;
    zone.AddTxt("example.org", "v=spf1 include:i1.example.org -all");
    for (int i = 1; i < 9; ++i) {
        zone.AddTxt("i" + std::to_string(i) + ".example.org",
                    "v=spf1 include:i" + std::to_string(i + 1) + ".example.org");
    }
    zone.AddTxt("i9.example.org", "v=spf1 ip4:192.0.2.1");
    SlowResolver slow(zone);
    SpfRequest request{"192.0.2.1", "helo.example.net", "user@example.org", ""};
    SpfOptions options;
    EXPECT_EQ(CheckSpf(slow, request, options).result, SpfResult::Pass);
    options.timeLimit = std::chrono::milliseconds(250);
    const auto start = DnsClock::now();
    const SpfOutcome outcome = CheckSpf(slow, request, options);
    EXPECT_EQ(outcome.result, SpfResult::TempError) << outcome.reason;
    EXPECT_LT(DnsClock::now() - start, std::chrono::seconds(30));
}

TEST(SpfCheck, ThreadsShareOneCachedResolver) {
    FakeDnsResolver zone;
    zone.AddTxt("example.org", "v=spf1 mx include:_spf.example.org -all");
    zone.AddMx("example.org", 10, "mx.example.org");
    zone.AddA("mx.example.org", "192.0.2.10");
    zone.AddTxt("_spf.example.org", "v=spf1 ip4:198.51.100.0/24");
    DnsCache cache;
    CachingDnsResolver dns(zone, cache);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                const bool inside = (i + t) % 2 == 0;
                SpfRequest request{inside ? "198.51.100.4" : "203.0.113.4", "h.example.net",
                                   "u@example.org", ""};
                const SpfResult want = inside ? SpfResult::Pass : SpfResult::Fail;
                if (CheckSpf(dns, request).result != want) ++wrong;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // Each distinct question went to the zone at most once per thread racing for it.
    EXPECT_LE(zone.QueryCount(), 4u * 4u);
}

TEST(SpfMacro, TransformersDelimitersAndEscapes) {
    struct Case {
        const char* macro;
        const char* want;
    } cases[] = {
        {"%{d}", "mail.sub.example.org"},
        {"%{d2}", "example.org"},
        {"%{dr}", "org.example.sub.mail"},
        {"%{d2r}", "sub.mail"},
        {"%{l-}", "first.last+tag"},
        {"%{l+-}", "first.last.tag"},
        {"%{lr+-}", "tag.last.first"},
        {"%{L}", "first-last%2Btag"},
        {"%%%_%-", "% %20"},
        {"%{d200}", "mail.sub.example.org"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.macro);
        std::vector<SpfMacroPiece> pieces;
        std::string error;
        ASSERT_TRUE(ParseSpfMacroString(c.macro, SpfMacroKind::Text, pieces, error)) << error;
        std::string out;
        ASSERT_TRUE(ExpandSpfMacro(
            pieces,
            [](char letter, std::string& value) {
                value = letter == 'd' ? "mail.sub.example.org" : "first-last+tag";
                return true;
            },
            out));
        EXPECT_EQ(out, c.want);
    }
}

}  // namespace
