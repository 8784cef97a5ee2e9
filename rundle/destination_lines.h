// The lines of a queue run: where mail goes (a domain, or the relay host for all), each
// with its waiting jobs (the recipients of one entry for that destination), the
// conversations now open to it and what this run has learnt of its hosts. The concurrency
// rule lives here: a destination gets one conversation until a host of it has taken a
// transaction in this run (`proven`), then up to REMOTEHOSTCONCURRENCY; the destination
// with the fewest conversations goes first, then the one with the longest line. One whose
// host kept the run waiting past the reply time-out, or broke the SMTP protocol, is not
// tried again in the same run. Not thread safe: the run holds its own lock around every
// call, and the conversation waits (condition variables) are its too.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/dns/mail_route.h"

#include "rundle/remote_transfer.h"

// The queue run's record of one entry; the lines only carry a pointer to it.
struct OpenEntry;

// The recipients of one entry that go to one destination.
struct DeliveryJob {
    OpenEntry* entry = nullptr;
    std::vector<RecipientOutcome> outcomes;
};

struct Destination {
    std::string group;
    std::deque<std::unique_ptr<DeliveryJob>> waiting;
    unsigned active = 0;  // conversations now open to it
    // A host of it settled a transaction in this run: more than one conversation may go.
    bool proven = false;
    // A host kept the run waiting past the reply time-out: not tried again in this run.
    bool timedOut = false;
    // How a host of it broke the SMTP protocol ("" while none has): not tried again in this
    // run either, since nothing it answers can be trusted to answer what was asked.
    std::string violation;
    // Looked up once per run, by the first conversation (under lookMutex, not the run's
    // lock: a slow look-up holds up only this destination).
    std::mutex lookMutex;
    bool looked = false;
    MailRoute::Result found = MailRoute::Result::TryLater;
    std::string why;
    TransferTarget target;
    // Conversations that wait for its next job, and the signal that one came.
    unsigned conversationsWaiting = 0;
    std::condition_variable jobArrived;

    // Notes how one try went: a host was reached and the connection is still good
    // (`proven`), a host kept us waiting (`late`), a host broke the protocol (`violation`,
    // "" when none did). True when that changed what the destination may get.
    bool Note(bool proven, bool late, const std::string& violation);
    // Note for the outcomes of one try; `connectionOpen`: the conversation goes on.
    bool NoteOutcomes(const std::vector<RecipientOutcome>& outcomes, bool connectionOpen);
    // Why the destination's jobs are not tried any more in this run ("not tried: ..."),
    // or "" while they are.
    std::string Barred() const;
    // Settles `outcomes` without a try when `barred` (Barred) is not empty, Deferred with it,
    // or when the look-up found no host: Failed for a destination that does not exist,
    // Deferred otherwise, with the reason. False when they are to be tried.
    bool SettleUntried(const std::string& barred, std::vector<RecipientOutcome>& outcomes) const;
    // The next waiting job, out of the line.
    std::unique_ptr<DeliveryJob> Take();
};

class DestinationLines {
  public:
    // Puts `job` at the end of the line of `group`, made when new, and returns that line.
    Destination& Add(const std::string& group, std::unique_ptr<DeliveryJob> job);
    // A destination with a waiting job and room for one more conversation, each proven one
    // taking at most `hostConcurrency` (at least 1); null when none has.
    Destination* Pick(unsigned hostConcurrency);
    // Wakes every conversation that waits for its destination's next job.
    void WakeWaiting();

  private:
    std::map<std::string, std::unique_ptr<Destination>> lines_;
};
