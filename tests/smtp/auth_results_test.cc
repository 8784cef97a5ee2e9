// The Authentication-Results field of a checked message, the authserv-id of a field found
// in one, and what the policy settings make of a verdict.
#include "server/smtp/auth_results.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/smtp/inbound_checks.h"

namespace {

// Builds SPF, DKIM and DMARC results by hand and checks what is made of them: the header field,
// the decision to accept or refuse, and the log line. The three small builders set just the
// members these tests need and leave the rest at their defaults. FormatAuthenticationResults turns
// one input into the whole folded field, and AuthservIdOf reads the id back out of a field's
// value. DecideInbound weighs an outcome under a policy, and InboundLogText then takes that
// decision together with the same outcome.
SpfOutcome Spf(SpfResult result, const char* identity, const char* domain, const char* reason) {
    SpfOutcome spf;
    spf.result = result;
    spf.identity = identity;
    spf.domain = domain;
    spf.reason = reason;
    return spf;
}

DkimVerdict Dkim(DkimResult result, const char* domain, const char* selector,
                 const char* reason = "") {
    DkimVerdict verdict;
    verdict.result = result;
    verdict.domain = domain;
    verdict.selector = selector;
    verdict.reason = reason;
    return verdict;
}

// A Fail result alone does not refuse a message: the cases that expect a DMARC refusal also pass
// Reject as the disposition.
DmarcVerdict Dmarc(DmarcResult result, const char* domain, const char* reason,
                   DmarcPolicy disposition = DmarcPolicy::None) {
    DmarcVerdict verdict;
    verdict.result = result;
    verdict.domain = domain;
    verdict.reason = reason;
    verdict.disposition = disposition;
    return verdict;
}

// The whole text is compared, so folds, tabs and the closing CR LF are part of what is expected.
// Empty parts are left out: without a reason there are no parentheses, without a DMARC domain no
// header.from. An empty signature list still yields a dkim=none entry.
TEST(AuthResults, FieldText) {
    struct Case {
        const char* name;
        AuthResultsInput input;
        const char* expected;
    };
    // Reasons and values can hold text the sender chose. In a comment, parentheses and backslashes
    // get a backslash, and a CR LF becomes one blank, so it cannot start a new field; a value such
    // as x;y is put in quotes. Folds fall between words: the long SPF reason breaks after 60
    // characters, counting the tab, where the next word would have brought the line to 72.
    const Case cases[] = {
        {"all pass",
         {"mx.example.net",
          Spf(SpfResult::Pass, "mailfrom", "example.org", "matched ip4"),
          "alice@example.org",
          {Dkim(DkimResult::Pass, "example.org", "sel")},
          Dmarc(DmarcResult::Pass, "example.org", "aligned")},
         "Authentication-Results: mx.example.net;\r\n"
         "\tspf=pass (matched ip4) smtp.mailfrom=alice@example.org;\r\n"
         "\tdkim=pass header.d=example.org header.s=sel;\r\n"
         "\tdmarc=pass (aligned) header.from=example.org\r\n"},
        {"null sender: helo, no signature, no From domain",
         {"mx",
          Spf(SpfResult::None, "helo", "client.example", ""),
          "client.example",
          {},
          Dmarc(DmarcResult::None, "", "")},
         "Authentication-Results: mx;\r\n"
         "\tspf=none smtp.helo=client.example;\r\n"
         "\tdkim=none (no signature);\r\n"
         "\tdmarc=none\r\n"},
        {"two signatures, hostile texts",
         {"mx",
          Spf(SpfResult::Fail, "mailfrom", "evil.example", "a) b\\c\r\nX-Injected: 1"),
          "\"odd user\"@evil.example",
          {Dkim(DkimResult::Fail, "evil.example", "s1", "body hash (bh=) differs"),
           Dkim(DkimResult::PermError, "x;y", "s 2", "bad")},
          Dmarc(DmarcResult::Fail, "evil.example", "no aligned pass")},
         "Authentication-Results: mx;\r\n"
         "\tspf=fail (a\\) b\\\\c X-Injected: 1)\r\n"
         "\tsmtp.mailfrom=\"\\\"odd user\\\"@evil.example\";\r\n"
         "\tdkim=fail (body hash \\(bh=\\) differs) header.d=evil.example\r\n"
         "\theader.s=s1;\r\n"
         "\tdkim=permerror (bad) header.d=\"x;y\" header.s=\"s 2\";\r\n"
         "\tdmarc=fail (no aligned pass) header.from=evil.example\r\n"},
        {"long comment folds",
         {"mx",
          Spf(SpfResult::TempError, "mailfrom", "example.org",
              "the name server did not answer the query for example.org in time, so "
              "the check gave up"),
          "bob@example.org",
          {},
          Dmarc(DmarcResult::TempError, "example.org", "")},
         "Authentication-Results: mx;\r\n"
         "\tspf=temperror (the name server did not answer the query for\r\n"
         "\texample.org in time, so the check gave up)\r\n"
         "\tsmtp.mailfrom=bob@example.org;\r\n"
         "\tdkim=none (no signature);\r\n"
         "\tdmarc=temperror header.from=example.org\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatAuthenticationResults(c.input), c.expected) << c.name;
    }
}

// The id is the first word or quoted string after blanks, folds and nested comments; a version
// number behind it, the 1 in the third case, is left off. Letter case comes back as written, so a
// caller matching names must allow for that. A value without an id gives an empty string.
TEST(AuthResults, AuthservIdOfAFieldValue) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {" mx.example.net; spf=pass", "mx.example.net"},
        {" MX.Example.NET;\r\n\tdkim=pass", "MX.Example.NET"},
        {"\r\n\t(a (nested) comment) mx.example.net 1; none", "mx.example.net"},
        {" \"mx.example.net\"; none", "mx.example.net"},
        {" mx.example.net(comment); none", "mx.example.net"},
        {" ; none", ""},
        {"", ""},
    };
    for (const auto& [value, id] : cases) EXPECT_EQ(AuthservIdOf(value), id) << value;
}

TEST(AuthResults, PolicyDecisions) {
    // The defaults enforce DMARC and merely record an SPF failure. The rows that use this policy
    // unchanged show both: DMARC Fail with Reject gives 550, SPF Fail without a DMARC result gives
    // 250.
    InboundPolicy enforce;
    InboundPolicy record;
    record.dmarcEnforce = false;
    InboundPolicy spfStrict;
    spfStrict.spfRejectFail = true;
    const DkimVerdict pass = Dkim(DkimResult::Pass, "example.org", "s");
    // A signature that could not be checked might have passed, so it turns what would be a final
    // 550 into a 451, which lets the client try again.
    const DkimVerdict temp = Dkim(DkimResult::TempError, "example.org", "s");
    struct Case {
        const char* name;
        InboundPolicy policy;
        SpfResult spf;
        std::vector<DkimVerdict> dkim;
        DmarcResult dmarc;
        DmarcPolicy disposition;
        int code;
        const char* text;
    };
    // An SPF TempError weighs differently by row. Beside a DMARC Fail with Reject it gives 451,
    // because an SPF pass might have changed that result. Under spfStrict with no DMARC result the
    // message is stored with 250, since that setting refuses a definite Fail, not a TempError or
    // SoftFail.
    const Case cases[] = {
        {"dmarc reject",
         enforce,
         SpfResult::Fail,
         {},
         DmarcResult::Fail,
         DmarcPolicy::Reject,
         550,
         "5.7.1 Rejected by DMARC policy of example.org."},
        {"dmarc reject, record only",
         record,
         SpfResult::Fail,
         {},
         DmarcResult::Fail,
         DmarcPolicy::Reject,
         250,
         ""},
        {"dmarc quarantine is stored",
         enforce,
         SpfResult::Fail,
         {},
         DmarcResult::Fail,
         DmarcPolicy::Quarantine,
         250,
         ""},
        {"dmarc reject sampled out",
         enforce,
         SpfResult::Fail,
         {},
         DmarcResult::Fail,
         DmarcPolicy::None,
         250,
         ""},
        {"dmarc reject but a key lookup failed",
         enforce,
         SpfResult::Fail,
         {temp},
         DmarcResult::Fail,
         DmarcPolicy::Reject,
         451,
         "4.7.1 Cannot check the DMARC policy of example.org now, try again later."},
        {"dmarc reject but SPF failed to resolve",
         enforce,
         SpfResult::TempError,
         {},
         DmarcResult::Fail,
         DmarcPolicy::Reject,
         451,
         "4.7.1 Cannot check the DMARC policy of example.org now, try again later."},
        {"dmarc temperror is stored",
         enforce,
         SpfResult::Fail,
         {},
         DmarcResult::TempError,
         DmarcPolicy::None,
         250,
         ""},
        {"spf fail recorded by default",
         enforce,
         SpfResult::Fail,
         {},
         DmarcResult::None,
         DmarcPolicy::None,
         250,
         ""},
        {"spf fail refused",
         spfStrict,
         SpfResult::Fail,
         {},
         DmarcResult::None,
         DmarcPolicy::None,
         550,
         "5.7.23 SPF validation failed for example.org."},
        {"spf fail with a passing signature",
         spfStrict,
         SpfResult::Fail,
         {pass},
         DmarcResult::None,
         DmarcPolicy::None,
         250,
         ""},
        {"spf fail, signature unknown",
         spfStrict,
         SpfResult::Fail,
         {temp},
         DmarcResult::None,
         DmarcPolicy::None,
         451,
         "4.7.1 Cannot check the DKIM signature for example.org now, try again later."},
        {"spf temperror stored",
         spfStrict,
         SpfResult::TempError,
         {},
         DmarcResult::None,
         DmarcPolicy::None,
         250,
         ""},
        {"spf softfail stored",
         spfStrict,
         SpfResult::SoftFail,
         {},
         DmarcResult::None,
         DmarcPolicy::None,
         250,
         ""},
    };
    for (const Case& c : cases) {
        InboundOutcome outcome;
        outcome.spf = Spf(c.spf, "mailfrom", "example.org", "");
        outcome.dkim = c.dkim;
        // The disposition is what is left after sampling, so the sampled-out row has Fail with
        // None and is accepted although the check failed.
        outcome.dmarc = Dmarc(c.dmarc, "example.org", "", c.disposition);
        const InboundDecision decision = DecideInbound(outcome, c.policy);
        EXPECT_EQ(decision.code, c.code) << c.name;
        // For a 250 the text has to be empty; just the refusals, 550 and 451, bring their own.
        EXPECT_EQ(decision.text, c.text) << c.name;
    }
}

TEST(AuthResults, LogLine) {
    InboundOutcome outcome;
    outcome.spf = Spf(SpfResult::Pass, "mailfrom", "example.org", "");
    outcome.dkim = {Dkim(DkimResult::Pass, "example.org", "a"),
                    Dkim(DkimResult::Fail, "other.example", "b")};
    outcome.dmarc = Dmarc(DmarcResult::Pass, "example.org", "");
    // A default InboundDecision reads as accept. The signature results appear in the order of the
    // list, joined by a comma.
    EXPECT_EQ(InboundLogText(outcome, InboundDecision{}),
              "auth spf=pass dkim=pass,fail dmarc=pass from=<example.org> action=accept");
    // SPF keeps its Pass from above, yet the message is refused: the DMARC Fail with Reject
    // decides, whatever SPF said by itself.
    outcome.dkim.clear();
    outcome.dmarc = Dmarc(DmarcResult::Fail, "example.org", "", DmarcPolicy::Reject);
    const InboundDecision refused = DecideInbound(outcome, InboundPolicy{});
    // A refusal also logs the decision's code and text in parentheses, and an empty signature list
    // is written as none.
    EXPECT_EQ(InboundLogText(outcome, refused),
              "auth spf=pass dkim=none dmarc=fail from=<example.org> action=reject "
              "(550 5.7.1 Rejected by DMARC policy of example.org.)");
}

}  // namespace
