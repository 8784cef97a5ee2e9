// What the tries at a queue entry's recipients leave in its index and its retry state
// (retry_state.h): a delivered recipient leaves the index; a refused one (5xx, or past
// QUEUELIFETIME) is marked failed with the reply, for one bounce to the sender; a deferred
// one keeps the reply of its last try and waits for the retry schedule (retry_schedule.h).
// Each outcome is logged as the queue run logs it: the event line ("to=... status=...")
// and the line about the recipient, through `log` (the run puts "ID: " in front). Replies
// are kept and logged as one printable line, whatever the remote server sent. Pure but
// for `log`.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "rundle/remote_transfer.h"

class KeyValueFile;

// One line about the entry, at a syslog severity.
using EntryLogLine = std::function<void(unsigned severity, const std::string& text)>;

// Seconds from `queuedAt` to `now` (both seconds since 1970) for the event lines; 0 when
// the time of queueing is unknown (0) or later.
double QueueDelay(double queuedAt, double now);

// The event line of one try at one recipient, `delay` seconds after it was queued:
// "to=<a@b> relay=host[addr]:port delay=1.25 tls=TLSv1.3 status=sent (250 ok)".
std::string AttemptText(const RecipientOutcome& outcome, double delay);

// Applies the outcomes of the recipients that went to `destination` (a domain, or the relay
// host) to `recipients` and `state`, logging each; sets `deferred` when one waits for a
// retry. True when a recipient was delivered (the index changed).
bool RecordOutcomes(const std::string& destination, const std::vector<RecipientOutcome>& outcomes,
                    KeyValueFile& recipients, KeyValueFile& state, bool& deferred, double delay,
                    const EntryLogLine& log);

// Marks every recipient not yet refused as refused for having waited past `lifetime`
// seconds, with the last temporary reply, logging each.
void ExpireRecipients(const KeyValueFile& recipients, KeyValueFile& state, uint32_t lifetime,
                      double delay, const EntryLogLine& log);

// Where mail to `address` goes: `relayHost` when not empty, else the address's domain in
// lower case ("" for an address without one).
std::string DestinationOf(const std::string& address, const std::string& relayHost);

// The recipients of an entry still to be tried (not refused yet), grouped by destination
// (DestinationOf), in the order each destination first appears in the index.
struct RecipientGroup {
    std::string destination;
    std::vector<RecipientOutcome> recipients;
};
std::vector<RecipientGroup> RecipientsToTry(const KeyValueFile& recipients,
                                            const KeyValueFile& state,
                                            const std::string& relayHost);

// True when a recipient is refused for good and its bounce has not gone out yet.
bool HasBouncePending(const KeyValueFile& recipients, const KeyValueFile& state);

// The recipients refused for good, in index order, with the reply and the refusing host
// (relay "none" when no host was reached): what one bounce reports.
std::vector<RecipientOutcome> RefusedRecipients(const KeyValueFile& recipients,
                                                const KeyValueFile& state);

// Forgets `refused` once their bounce is stored: out of the index, and their state gone.
void ForgetRefused(const std::vector<RecipientOutcome>& refused, KeyValueFile& recipients,
                   KeyValueFile& state);
