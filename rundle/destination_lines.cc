/*
 * Keeps the waiting jobs of a queue run by destination and chooses which destination gets the next
 * conversation. Add queues a job, Pick selects a line and Take removes its first job. NoteOutcomes
 * turns the results of a try into flags: proven widens the room in Pick, while timedOut and
 * violation make Barred give a reason. Pick does not look at Barred, so a barred destination can
 * still be picked; SettleUntried then settles its jobs.
 */
#include "rundle/destination_lines.h"

#include <algorithm>

#include "smtpclient/printable_text.h"

bool Destination::Note(bool provenNow, bool late, const std::string& violationNow) {
    bool changed = false;
    if (late && !timedOut) {
        timedOut = true;
        changed = true;
    }
    // The first violation is kept; later ones neither replace its text nor count as a change.
    if (!violationNow.empty() && violation.empty()) {
        violation = violationNow;
        changed = true;
    }
    if (provenNow && !proven) {
        proven = true;
        changed = true;
    }
    return changed;
}

bool Destination::NoteOutcomes(const std::vector<RecipientOutcome>& outcomes, bool connectionOpen) {
    bool reached = false;
    bool late = false;
    const RecipientOutcome* violated = nullptr;
    for (const RecipientOutcome& o : outcomes) {
        reached = reached || o.relay != "none";
        late = late || o.timedOut;
        if (o.violated && violated == nullptr) violated = &o;
    }
    // A host that was reached but whose connection has closed does not prove the destination.
    return Note(reached && connectionOpen, late,
                violated != nullptr ? PrintableLine(violated->reply) : std::string());
}

bool Destination::SettleUntried(const std::string& barred,
                                std::vector<RecipientOutcome>& outcomes) const {
    using Kind = RecipientOutcome::Kind;
    if (!barred.empty()) {
        for (RecipientOutcome& o : outcomes) {
            o.kind = Kind::Deferred;
            o.reply = barred;
        }
        return true;
    }
    // found starts as TryLater, so calling this before the look-up would defer every recipient
    // with an empty reason.
    if (found == MailRoute::Result::Found) return false;
    for (RecipientOutcome& o : outcomes) {
        o.kind = found == MailRoute::Result::NotFound ? Kind::Failed : Kind::Deferred;
        o.reply = why;
    }
    return true;
}

std::string Destination::Barred() const {
    if (timedOut) return "not tried: " + group + " timed out earlier in this run";
    if (!violation.empty()) {
        return "not tried: " + group + " broke the SMTP protocol earlier in this run (" +
               violation + ")";
    }
    return {};
}

std::unique_ptr<DeliveryJob> Destination::Take() {
    // The line must not be empty, as it is for none that Pick returns.
    std::unique_ptr<DeliveryJob> job = std::move(waiting.front());
    waiting.pop_front();
    return job;
}

Destination& DestinationLines::Add(const std::string& group, std::unique_ptr<DeliveryJob> job) {
    std::unique_ptr<Destination>& line = lines_[group];
    if (!line) {
        line = std::make_unique<Destination>();
        line->group = group;
    }
    line->waiting.push_back(std::move(job));
    return *line;
}

Destination* DestinationLines::Pick(unsigned hostConcurrency) {
    // A limit of 0 would leave proven destinations no room at all, so it counts as 1.
    const unsigned cap = std::max(hostConcurrency, 1u);
    // With a cap of 3, an unproven line with no conversation beats a proven one with 2. At equal
    // counts, 4 waiting jobs beat 2, and a full tie stays with the first group in map order.
    Destination* best = nullptr;
    for (auto& [group, line] : lines_) {
        Destination& d = *line;
        if (d.waiting.empty()) continue;
        // Until a host of it has taken a transaction, one conversation finds out whether it
        // answers at all.
        const unsigned room = d.proven ? cap : 1;
        if (d.active >= room) continue;
        // The destination with the fewest conversations goes first, then the longest line.
        if (best == nullptr || d.active < best->active ||
            (d.active == best->active && d.waiting.size() > best->waiting.size())) {
            best = &d;
        }
    }
    return best;
}

void DestinationLines::WakeWaiting() {
    for (auto& [group, line] : lines_) line->jobArrived.notify_all();
}
