/*
 * Checks a message with SPF, DKIM and DMARC while it arrives, and turns the verdicts into an SMTP
 * answer and a log text. Start sets SPF going on a thread of its own, Feed hands the message bytes
 * to the DKIM verifier, and Finish fetches the DNS records in one batch, gathers the verdicts and
 * evaluates DMARC over them. The calls must come in that order; without a Start before it, Feed
 * does nothing and Finish returns an outcome without verdicts. DecideInbound works from the
 * finished outcome and the policy alone.
 */
#include "server/smtp/inbound_checks.h"

#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "common/string_routines.h"

#include "server/log/log_value.h"
#include "server/runtime/config.h"
#include "server/runtime/host_and_port.h"
#include "server/runtime/process_objects.h"
#include "server/smtp/auth_results.h"
#include "server/mailauth/dkim_signer.h"
#include "server/mailauth/public_suffix.h"

namespace {

// The answers of one message's look-ups, failed ones included, so that a name the batch
// asked is not asked again by the DKIM or DMARC step (a dead name server costs the time
// once).
class MessageDns : public DnsResolver {
  public:
    explicit MessageDns(DnsResolver& inner) : inner_(inner) {}
    std::vector<DnsAnswer> LookupAll(const std::vector<DnsQuery>& queries,
                                     DnsClock::time_point deadline) override {
        // Answers go back to the places of their queries: if the second of three is already kept,
        // ask holds the first and third, and where holds 0 and 2. A name given twice in one call
        // is asked twice, since kept_ is filled after the inner look-up.
        std::vector<DnsAnswer> answers(queries.size());
        std::vector<DnsQuery> ask;
        std::vector<size_t> where;
        for (size_t i = 0; i < queries.size(); ++i) {
            auto found = kept_.find(Key(queries[i]));
            if (found != kept_.end()) {
                answers[i] = found->second;
            } else {
                ask.push_back(queries[i]);
                where.push_back(i);
            }
        }
        if (ask.empty()) return answers;
        std::vector<DnsAnswer> asked = inner_.LookupAll(ask, deadline);
        // If the inner resolver returns fewer answers than it was asked for, the rest stay default
        // answers and are not kept, so a later call asks for them again.
        for (size_t j = 0; j < ask.size() && j < asked.size(); ++j) {
            kept_[Key(ask[j])] = asked[j];
            answers[where[j]] = asked[j];
        }
        return answers;
    }

  private:
    static std::string Key(const DnsQuery& query) {
        // The type is part of the key, so that answers of different record types for one name do
        // not replace each other.
        return DnsCanonicalName(query.name) + "/" + DnsTypeName(query.type);
    }
    DnsResolver& inner_;
    std::map<std::string, DnsAnswer> kept_;
};

bool AnyDkim(const std::vector<DkimVerdict>& dkim, DkimResult result) {
    for (const DkimVerdict& verdict : dkim) {
        if (verdict.result == result) return true;
    }
    return false;
}

// The domain an SPF refusal names.
std::string SpfDomain(const InboundOutcome& outcome) {
    // Without a domain from the SPF check the whole identity is named, which may be a full MAIL
    // FROM address.
    return outcome.spf.domain.empty() ? outcome.spfIdentity : outcome.spf.domain;
}

}  // namespace

// What the SPF thread and the session share. Both hold it by shared_ptr, so a thread that was left
// behind can still store its result. The mutex guards done and outcome; outcome counts once done
// is true.
struct InboundChecks::SpfState {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    SpfOutcome outcome;
};

InboundPolicy CurrentInboundPolicy() {
    const Config& config = CurrentConfig();
    InboundPolicy policy;
    policy.enabled = config.mailAuth;
    policy.timeoutSeconds = config.dnsTimeout.count();  // at least 1 (the schema's range)
    if (config.dnsServer) policy.nameServer = NameServerText(*config.dnsServer);
    policy.dmarcEnforce = config.dmarcEnforce;
    policy.spfRejectFail = config.spfRejectFail;
    return policy;
}

// The rules run in the order DMARC, fault in the From field, SPF, and the first that applies
// settles the answer. A temporary DNS failure turns a refusal into 451 where the missing result
// might have prevented it: a DMARC fail with policy reject and one DKIM TempError gives 451, and
// without any TempError 550.
InboundDecision DecideInbound(const InboundOutcome& outcome, const InboundPolicy& policy) {
    InboundDecision decision;
    const bool dkimPass = AnyDkim(outcome.dkim, DkimResult::Pass);
    const bool dkimTemp = AnyDkim(outcome.dkim, DkimResult::TempError);
    const bool spfTemp = outcome.spf.result == SpfResult::TempError;
    if (policy.dmarcEnforce && outcome.dmarc.result == DmarcResult::Fail &&
        outcome.dmarc.disposition == DmarcPolicy::Reject) {
        // A signature or SPF that could not be checked might have passed.
        if (dkimTemp || spfTemp) {
            decision.code = 451;
            decision.text = "4.7.1 Cannot check the DMARC policy of " + outcome.dmarc.domain +
                            " now, try again later.";
            decision.action = "defer";
        } else {
            decision.code = 550;
            decision.text = "5.7.1 Rejected by DMARC policy of " + outcome.dmarc.domain + ".";
            decision.action = "reject";
        }
        return decision;
    }
    if (policy.dmarcEnforce && outcome.author.fault != AuthorFault::None) {
        const bool malformed = outcome.author.fault == AuthorFault::MalformedHeader;
        decision.code = malformed ? 554 : 550;
        decision.text = (malformed ? "5.6.0 Malformed header section: " : "5.7.1 Rejected: ") +
                        outcome.author.reason + ".";
        decision.action = "reject";
        return decision;
    }
    // A passing signature outweighs the SPF failure, because forwarding breaks SPF but can leave a
    // signature intact. For the same reason a signature that could not be checked defers the
    // message instead of refusing it.
    if (policy.spfRejectFail && outcome.spf.result == SpfResult::Fail && !dkimPass) {
        if (dkimTemp) {
            decision.code = 451;
            decision.text = "4.7.1 Cannot check the DKIM signature for " + SpfDomain(outcome) +
                            " now, try "
                            "again later.";
            decision.action = "defer";
        } else {
            decision.code = 550;
            decision.text = "5.7.23 SPF validation failed for " + SpfDomain(outcome) + ".";
            decision.action = "reject";
        }
    }
    return decision;
}

std::string InboundLogText(const InboundOutcome& outcome, const InboundDecision& decision) {
    std::string text = std::string("auth spf=") + SpfResultName(outcome.spf.result) + " dkim=";
    if (outcome.dkim.empty()) text += "none";
    for (size_t i = 0; i < outcome.dkim.size(); ++i) {
        // Results are joined by commas in signature order, so two passing signatures read
        // "dkim=pass,pass".
        text += (i ? "," : "") + std::string(DkimResultName(outcome.dkim[i].result));
    }
    text += std::string(" dmarc=") + DmarcResultName(outcome.dmarc.result);
    // The domain of the message's From field: the client's choice, so escaped.
    text += " from=<" + LogValue(outcome.dmarc.domain.c_str()) + "> action=" + decision.action;
    if (decision.code != 250) {
        text += " (" + std::to_string(decision.code) + " " + decision.text + ")";
    }
    return text;
}

InboundChecks::InboundChecks() = default;

InboundChecks::~InboundChecks() { Stop(); }

void InboundChecks::Start(std::shared_ptr<DnsResolver> dns, const SpfRequest& spf,
                          uint32_t timeoutSeconds) {
    // A thread still running from the message before must be joined first: assigning to a joinable
    // std::thread ends the program.
    Stop();
    dns_ = std::move(dns);
    timeoutSeconds_ = timeoutSeconds < 1 ? 1 : timeoutSeconds;
    spfRequest_ = spf;
    // The callback reads keyLookup_ when it is called, not now. Finish has to set it before the
    // verifier asks for a key, since calling an empty std::function throws.
    verifier_ = std::make_unique<DkimVerifier>(
        [this](const std::string& name) { return keyLookup_(name); });
    // A fresh state for each message keeps the late result of a detached thread out of this one.
    spf_ = std::make_shared<SpfState>();
    active_ = true;
    if (dns_ == nullptr) return;
    // The check has the time-out from now; it ends by the deadline of Finish at the latest.
    SpfOptions options;
    options.timeLimit = std::chrono::seconds(timeoutSeconds_);
    // The thread captures copies and shared pointers, never this object, so it may outlive both
    // the message and the InboundChecks that started it.
    spfThread_ = std::thread([state = spf_, dns = dns_, request = spf, options] {
        SpfOutcome outcome = CheckSpf(*dns, request, options);
        std::lock_guard<std::mutex> lock(state->mutex);
        state->outcome = std::move(outcome);
        state->done = true;
        state->changed.notify_all();
    });
}

void InboundChecks::Feed(const char* data, size_t length) {
    if (!active_) return;
    verifier_->Feed(data, length);
}

// Waits for the SPF thread until the deadline at most. Afterwards spfThread_ is no longer
// joinable, whether it was joined or detached, so a later Stop does not wait for it.
void InboundChecks::JoinSpf(DnsClock::time_point deadline) {
    if (!spfThread_.joinable()) return;
    {
        std::unique_lock<std::mutex> lock(spf_->mutex);
        spf_->changed.wait_until(lock, deadline, [this] { return spf_->done; });
        if (!spf_->done) {
            // Its own time limit ends it soon; the conversation does not wait for it.
            spfThread_.detach();
            return;
        }
    }
    spfThread_.join();
}

// Joins without a deadline, so abandoning a message before Finish can block until the SPF check
// ends.
void InboundChecks::Stop() {
    if (spfThread_.joinable()) spfThread_.join();
    active_ = false;
    verifier_.reset();
    keyLookup_ = nullptr;
}

InboundOutcome InboundChecks::Finish() {
    InboundOutcome outcome;
    // A bounce has an empty MAIL FROM, so the HELO name stands in as the SPF identity.
    outcome.spfIdentity = spfRequest_.mailFrom.empty() ? spfRequest_.helo : spfRequest_.mailFrom;
    outcome.spf.identity = spfRequest_.mailFrom.empty() ? "helo" : "mailfrom";
    if (!active_) return outcome;
    // One deadline serves the batch, the later look-ups and the wait for SPF, so their waiting
    // times do not add up.
    const DnsClock::time_point deadline = DnsClock::now() + std::chrono::seconds(timeoutSeconds_);
    verifier_->EndOfInput();
    const HeaderSection& header = verifier_->Header();
    outcome.author = header.TooLarge() ? HeaderTooLargeAuthor(kDkimMaxHeaderSection)
                                       : ReadMessageAuthor(header.Text());

    // The names to ask in one batch: the key of every signature checked, the DMARC records
    // of the author domains.
    std::vector<DnsQuery> batch;
    std::set<std::string> names;
    // Adds a TXT query unless the name is empty or already in the batch; names are compared in
    // canonical form, so two signatures with the same key cost one query.
    auto ask = [&](const std::string& name) {
        if (!name.empty() && names.insert(DnsCanonicalName(name)).second) {
            batch.push_back(DnsQuery{name, DnsType::Txt});
        }
    };
    size_t signatures = 0;
    if (header.Complete()) {
        for (const HeaderField& field : header.Fields()) {
            const std::string_view text = header.FieldText(field);
            const size_t colon = text.find(':');
            const std::string_view value =
                colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
            if (field.name == "dkim-signature" && signatures < kDkimMaxSignatures) {
                // Counted before the tags are parsed, so a malformed signature also uses up one of
                // the places.
                ++signatures;
                std::vector<DkimTag> tags;
                if (!DkimParseTags(value, tags).empty()) continue;
                const DkimTag* d = DkimFindTag(tags, "d");
                const DkimTag* s = DkimFindTag(tags, "s");
                if (d != nullptr && s != nullptr) ask(s->value + "._domainkey." + d->value);
            }
        }
    }
    for (const std::string& domain : outcome.author.domains) {
        ask("_dmarc." + domain);
        // For mail.example.org this asks for _dmarc.mail.example.org and then _dmarc.example.org;
        // a domain that is its own organisational domain is asked for once.
        const std::string organisational = OrganizationalDomain(domain);
        if (organisational != domain) ask("_dmarc." + organisational);
    }

    if (dns_ == nullptr) {
        // No resolver (c-ares could not be set up): every look-up failed.
        outcome.spf.result = SpfResult::TempError;
        outcome.spf.reason = "no name server to ask";
        outcome.dmarc.result = DmarcResult::TempError;
        outcome.dmarc.reason = "no name server to ask";
        if (!outcome.author.domains.empty()) outcome.dmarc.domain = outcome.author.domains[0];
        active_ = false;
        return outcome;
    }

    MessageDns dns(*dns_);
    // The answers are not used here: the call fills the cache of dns, from which the DKIM and
    // DMARC steps below are then served.
    if (!batch.empty()) dns.LookupAll(batch, deadline);
    keyLookup_ = TxtLookupThrough(dns, deadline);
    outcome.dkim = verifier_->Finish(static_cast<int64_t>(std::time(nullptr)));

    JoinSpf(deadline);
    {
        // The lock is needed even after JoinSpf, because a detached thread may be storing its
        // outcome at this moment. If it has just finished, its result is still used.
        std::lock_guard<std::mutex> lock(spf_->mutex);
        if (spf_->done) {
            outcome.spf = spf_->outcome;
        } else {
            outcome.spf.result = SpfResult::TempError;
            outcome.spf.reason = "no answer in time";
        }
    }
    // Set again because the outcome taken from the thread replaced the whole spf member.
    outcome.spf.identity = spfRequest_.mailFrom.empty() ? "helo" : "mailfrom";

    DmarcInput input;
    input.authorDomains = outcome.author.domains;
    input.spfPass = outcome.spf.result == SpfResult::Pass;
    input.spfDomain = outcome.spf.domain;
    input.dkim = outcome.dkim;
    // DMARC needs both the SPF and the DKIM results, so it comes last; its record look-ups go
    // through the same cache.
    outcome.dmarc = EvaluateDmarc(input, keyLookup_);
    // A From that DMARC cannot judge never reads as none or pass.
    if (outcome.author.fault != AuthorFault::None &&
        (outcome.dmarc.result == DmarcResult::None || outcome.dmarc.result == DmarcResult::Pass)) {
        outcome.dmarc.result = DmarcResult::PermError;
        outcome.dmarc.reason = outcome.author.reason;
    }
    // The look-up was built over the local dns, which ends with this call, so it must not be kept.
    keyLookup_ = nullptr;
    active_ = false;
    return outcome;
}
