// The checks of a message from a client that may not relay (mail from the internet): SPF
// for the MAIL FROM domain (the HELO name for the null reverse-path), DKIM for every
// signature, DMARC for every From domain a mail client would show (MessageAuthor); the
// verdict as an Authentication-Results field, and what the policy settings make of it. The
// header section is read up to kDkimMaxHeaderSection bytes, the one bound of every reader
// of header sections at intake; a larger one counts as a malformed header.
//
// Time: the SPF check runs on a thread of its own from Start (at DATA), so its look-ups
// overlap the transfer of the message; the body is hashed as it streams in (Feed); at the
// end of the data Finish asks the DKIM keys and the DMARC records in one batch and waits
// for the SPF check, all of it bounded by `timeout` from then. Answers go through the
// process's DNS cache (SharedDnsCache), so they are kept across conversations for their TTL.
// One object per SMTP session, used by the session's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"

#include "server/dns/dns_resolver.h"
#include "server/mailauth/dkim_text.h"
#include "server/mailauth/dkim_verifier.h"
#include "server/mailauth/dmarc.h"
#include "server/mailauth/header_section.h"
#include "server/mailauth/message_author.h"
#include "server/mailauth/spf_check.h"

// The settings the checks and their policy follow (MAILAUTH, DNSTIMEOUT, DNSSERVER,
// DMARCPOLICY, SPFPOLICY).
struct InboundPolicy {
    bool enabled = true;          // MAILAUTH On
    uint32_t timeoutSeconds = 5;  // DNSTIMEOUT (at least 1)
    std::string nameServer;       // DNSSERVER as c-ares takes it; "" for the system's
    bool dmarcEnforce = true;     // DMARCPOLICY enforce (else record)
    bool spfRejectFail = false;   // SPFPOLICY reject-fail (else record)
};

// The policy settings as they stand now (read anew for every message).
InboundPolicy CurrentInboundPolicy();

struct InboundOutcome {
    SpfOutcome spf;
    std::string spfIdentity;  // the MAIL FROM address, or the HELO name
    std::vector<DkimVerdict> dkim;
    DmarcVerdict dmarc;
    // The author as a client would show it, and what makes its From unfit for DMARC.
    MessageAuthor author;
};

// What becomes of a checked message: 250 (stored), 550 (refused by a policy), 451 (a
// policy would refuse, but only because of a temporary DNS failure); `text` is the reply
// text for a refusal, `action` the log's word ("accept", "reject", "defer"). Under
// DMARCPOLICY enforce a message whose author DMARC cannot judge (no From, several From
// fields, a From that cannot be read, a group, an address in an encoded word) is refused
// with 550 5.7.1, and one whose header section is malformed or too large with 554 5.6.0,
// whatever its From domains' policies say.
struct InboundDecision {
    int code = 250;
    std::string text;
    const char* action = "accept";
};

InboundDecision DecideInbound(const InboundOutcome& outcome, const InboundPolicy& policy);

// "auth spf=... dkim=...[,...] dmarc=... from=<domain> action=..." and, for a refusal, the
// reply in parentheses.
std::string InboundLogText(const InboundOutcome& outcome, const InboundDecision& decision);

class InboundChecks {
  public:
    InboundChecks();
    ~InboundChecks();
    InboundChecks(const InboundChecks&) = delete;
    InboundChecks& operator=(const InboundChecks&) = delete;

    // Starts the checks of one message: the SPF check on its own thread. A check still
    // running from an earlier message is waited for first.
    void Start(std::shared_ptr<DnsResolver> dns, const SpfRequest& spf, uint32_t timeoutSeconds);

    // True from Start to Finish or Stop.
    bool Active() const { return active_; }

    // The next bytes of the message as stored (header fields, empty line, body; CR LF).
    void Feed(const char* data, size_t length);

    // At the end of the data: the verdicts.
    InboundOutcome Finish();

    // Drops the message's checks (a refused or broken message); waits for the SPF thread.
    void Stop();

  private:
    struct SpfState;
    void JoinSpf(DnsClock::time_point deadline);

    bool active_ = false;
    std::shared_ptr<DnsResolver> dns_;
    uint32_t timeoutSeconds_ = 5;
    SpfRequest spfRequest_;
    std::shared_ptr<SpfState> spf_;
    std::thread spfThread_;
    // Made for every message, also without a name server: its copy of the header section
    // is the one the author reader and the key look-ups read. Asked for verdicts only with
    // a name server.
    std::unique_ptr<DkimVerifier> verifier_;
    // The key look-up of the verifier, set while Finish runs (its deadline starts there).
    DkimKeyLookup keyLookup_;
};
