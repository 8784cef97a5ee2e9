/*
 * Turns the results of delivery tries into changes to two tables, the index of recipients and the
 * retry state, and reads both back to tell what is left to do. State keys are a prefix joined to
 * the recipient's address, and the presence of the failed key is the mark the functions share:
 * RecordOutcomes and ExpireRecipients set it, RecipientsToTry passes over addresses that have it,
 * RefusedRecipients collects them and ForgetRefused clears it. A refused address stays in the
 * index until then, because the readers walk the index and look up the state from there. The
 * tables are changed in memory, so saving them is left to the caller.
 */
#include "rundle/entry_outcomes.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "common/ascii_case.h"
#include "common/key_value_file.h"
#include "common/log_events.h"

#include "server/log/log_value.h"
#include "server/log/syslog_client.h"

#include "rundle/retry_state.h"

#include "smtpclient/printable_text.h"

namespace {

using Kind = RecipientOutcome::Kind;

std::string Key(const char* prefix, const char* address) { return prefix + std::string(address); }

// How the conversation that settled a recipient went: " over TLSv1.3" or " without TLS".
std::string TlsNote(const RecipientOutcome& outcome) {
    return outcome.tls.empty() ? " without TLS" : " over " + outcome.tls;
}

// An empty relay and the word "none" both mean that no host was reached: AttemptText prints "none"
// for either, and RecordOutcomes then stores no remote key.
bool Reached(const std::string& relay) { return !relay.empty() && relay != "none"; }

}  // namespace

double QueueDelay(double queuedAt, double now) {
    // Queued at 100 and now 101.25 gives 1.25; if the clock was set back and now is 90, the result
    // is 0 and not -10.
    const double seconds = queuedAt > 0 ? now - queuedAt : 0.0;
    return seconds > 0 ? seconds : 0.0;
}

std::string AttemptText(const RecipientOutcome& outcome, double delay) {
    using namespace log_events;
    // A kind that is neither Delivered nor Failed is written as deferred.
    const char* status = outcome.kind == Kind::Delivered ? kStatusSent
                         : outcome.kind == Kind::Failed  ? kStatusBounced
                                                         : kStatusDeferred;
    char delayText[32];
    // A negative delay or a NaN fails the test and prints as 0.00. snprintf cuts the text at the
    // buffer's size, so a huge number cannot overrun it.
    std::snprintf(delayText, sizeof delayText, "%.2f", delay > 0 ? delay : 0.0);
    // The reply is made printable here too, because RecordOutcomes passes the outcome on with the
    // reply as it was received.
    return kKeyTo + ("=" + LogAddress(outcome.address.c_str())) +
           Field(kKeyRelay, Reached(outcome.relay) ? LogValue(outcome.relay.c_str()) : "none") +
           Field(kKeyDelay, delayText) +
           Field(kKeyTls, outcome.tls.empty() ? "none" : outcome.tls) + Field(kKeyStatus, status) +
           " (" + PrintableLine(outcome.reply) + ")";
}

bool RecordOutcomes(const std::string& destination, const std::vector<RecipientOutcome>& outcomes,
                    KeyValueFile& recipients, KeyValueFile& state, bool& deferred, double delay,
                    const EntryLogLine& log) {
    bool delivered = false;
    for (const RecipientOutcome& o : outcomes) {
        const char* address = o.address.c_str();
        log(kSeverityInfo, AttemptText(o, delay));
        // The reply is the remote server's text: one printable line, whatever it sent, so
        // that it cannot add lines (keys) to the state file or steer a terminal.
        const std::string reply = PrintableLine(o.reply);
        switch (o.kind) {
            case Kind::Delivered:
                // The last reply goes together with the index entry; left behind, it would belong
                // to an address that no walk of the index finds any more.
                recipients.Remove(address);
                state.Remove(Key(kStateLastPrefix, address).c_str());
                delivered = true;
                log(kSeverityInfo, "delivered to (" + o.address + ") via " + destination +
                                       TlsNote(o) + ": " + reply);
                break;
            case Kind::Failed:
                // The address stays in the index, since RefusedRecipients must still find it for
                // the bounce. A last reply from an earlier deferral may stay beside this key until
                // ForgetRefused removes both.
                state.Set(Key(kStateFailedPrefix, address).c_str(), reply.c_str());
                if (Reached(o.relay)) {
                    state.Set(Key(kStateRemotePrefix, address).c_str(),
                              PrintableLine(o.relay).c_str());
                }
                log(kSeverityWarning,
                    "delivery to (" + o.address + ") failed" + TlsNote(o) + ": " + reply);
                break;
            case Kind::Deferred:
                state.Set(Key(kStateLastPrefix, address).c_str(), reply.c_str());
                // The flag is set here but not cleared at the start, so one flag can gather the
                // results of several destinations; the caller must start it at false.
                deferred = true;
                log(kSeverityInfo, "delivery to (" + o.address + ") deferred: " + reply);
                break;
        }
    }
    // False does not mean that nothing changed: failed and deferred recipients alter the state,
    // which needs saving as well.
    return delivered;
}

// The age of the entry is not tested here: `lifetime` just goes into the text, so the caller must
// call this when the time is really over.
void ExpireRecipients(const KeyValueFile& recipients, KeyValueFile& state, uint32_t lifetime,
                      double delay, const EntryLogLine& log) {
    for (const char* r = recipients.First(); r != nullptr; r = recipients.Next(r)) {
        const std::string failedKey = Key(kStateFailedPrefix, r);
        // A recipient refused earlier keeps the reply it was refused with.
        if (state.Get(failedKey.c_str()) != nullptr) continue;
        // With a lifetime of 600 and a last reply "451 busy" the text reads "not delivered within
        // 600 seconds; last reply: 451 busy". It is built before Set changes the table that `last`
        // was read from.
        const char* last = state.Get(Key(kStateLastPrefix, r).c_str());
        // A state kept by an older copy may hold a reply as it came.
        const std::string reply = "not delivered within " + std::to_string(lifetime) + " seconds" +
                                  (last ? "; last reply: " + PrintableLine(last) : std::string());
        state.Set(failedKey.c_str(), reply.c_str());
        log(kSeverityWarning, "delivery to (" + std::string(r) + ") expired: " + reply);
        RecipientOutcome outcome;
        outcome.address = r;
        outcome.kind = Kind::Failed;
        outcome.reply = reply;
        log(kSeverityInfo, AttemptText(outcome, delay));
    }
}

std::string DestinationOf(const std::string& address, const std::string& relayHost) {
    if (!relayHost.empty()) return relayHost;
    // The last "@" counts, as a quoted local part may hold one too: "a@b"@Example.org gives
    // example.org. An address that ends in "@" has no domain and gives "".
    const size_t at = address.rfind('@');
    if (at == std::string::npos || at + 1 >= address.size()) return {};
    std::string domain = address.substr(at + 1);
    // RecipientsToTry compares destinations byte by byte, so without this Example.org and
    // example.org would become two groups.
    LowerAsciiInPlace(domain);
    return domain;
}

std::vector<RecipientGroup> RecipientsToTry(const KeyValueFile& recipients,
                                            const KeyValueFile& state,
                                            const std::string& relayHost) {
    std::vector<RecipientGroup> groups;
    for (const char* r = recipients.First(); r != nullptr; r = recipients.Next(r)) {
        if (state.Get(Key(kStateFailedPrefix, r).c_str()) != nullptr) continue;
        const std::string destination = DestinationOf(r, relayHost);
        auto group = std::find_if(groups.begin(), groups.end(), [&](const RecipientGroup& g) {
            return g.destination == destination;
        });
        if (group == groups.end()) {
            groups.push_back(RecipientGroup{destination, {}});
            // push_back may move the groups to new storage, which makes the old iterator invalid,
            // so it is taken afresh.
            group = groups.end() - 1;
        }
        RecipientOutcome outcome;
        outcome.address = r;
        group->recipients.push_back(outcome);
    }
    return groups;
}

bool HasBouncePending(const KeyValueFile& recipients, const KeyValueFile& state) {
    for (const char* r = recipients.First(); r != nullptr; r = recipients.Next(r)) {
        if (state.Get(Key(kStateFailedPrefix, r).c_str()) != nullptr) return true;
    }
    return false;
}

std::vector<RecipientOutcome> RefusedRecipients(const KeyValueFile& recipients,
                                                const KeyValueFile& state) {
    std::vector<RecipientOutcome> refused;
    for (const char* r = recipients.First(); r != nullptr; r = recipients.Next(r)) {
        const char* reply = state.Get(Key(kStateFailedPrefix, r).c_str());
        if (reply == nullptr) continue;
        RecipientOutcome o;
        o.address = r;
        o.kind = Kind::Failed;
        o.reply = reply;
        const char* remote = state.Get(Key(kStateRemotePrefix, r).c_str());
        // Without a remote key the outcome keeps its default relay, as for a recipient that
        // expired.
        if (remote != nullptr) o.relay = remote;
        refused.push_back(o);
    }
    return refused;
}

void ForgetRefused(const std::vector<RecipientOutcome>& refused, KeyValueFile& recipients,
                   KeyValueFile& state) {
    // The loop walks the caller's list and not the index, so removing entries does not disturb the
    // walk.
    for (const RecipientOutcome& o : refused) {
        const char* address = o.address.c_str();
        recipients.Remove(address);
        state.Remove(Key(kStateFailedPrefix, address).c_str());
        state.Remove(Key(kStateLastPrefix, address).c_str());
        state.Remove(Key(kStateRemotePrefix, address).c_str());
    }
}
