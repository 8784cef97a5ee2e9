// The listener and worker threads of one protocol service. StartListener starts a listener
// thread that owns a fixed pool of workers (one WorkerSlot and one session object each, made
// once and reused) and opens the port; each accepted connection goes to the first idle
// worker in slot order, else to the first worker that is finishing its conversation (it
// takes the connection once its tidy-up is done); when every worker is serving, or the
// client's address already holds its share of the workers (ClientConnectionLimit of the
// setting MAXCLIENTCONNECTIONS, read for each connection), the client is told the service
// is busy (BusyReply), the connection is closed and a warning names the client's address.
// On an implicit-TLS port that reply goes over TLS after the handshake, on a short-lived
// thread (a few at most, each bounded in time; past them the connection is closed without
// a reply), so that a TLS client never takes plain text for a broken handshake. No thread
// is created per served connection. StopListener stops the listener, which
// stops and collects its workers. Every line goes to ServerLog(). StartListener and StopListener
// are called from the main thread only.
//
// A listener listens on the port at every address of its LISTENADDRESS list (IPv4 and IPv6;
// "0.0.0.0" when the setting is absent), all served by the one pool. An address that cannot
// be listened on is logged ("Listen failed." with the address, the port and the reason) and
// the others are served; only when none can be is the service down.
//
// Shut-down is bounded: the listener waits up to workerStopWaitMs for each worker and
// StopListener up to listenerStopWaitMs for the listener. A thread cannot be killed safely,
// so one that does not end in time is logged as force terminated and given up (detached):
// its slot and session are deliberately left allocated, so that it never touches freed
// memory, and it does not keep the process from ending.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/net/worker_slot.h"
#include "server/core/session_factory.h"

// Tells a waiting thread that another thread has ended, with a bounded wait.
struct ThreadEndSignal {
    std::mutex lock;
    std::condition_variable changed;
    bool ended = false;

    // Marks the thread ended. Thread safe.
    void Signal();
    // True when Signal was called within `milliseconds`. Thread safe.
    bool WaitFor(int milliseconds);
};

// What became of a listener's attempt to listen, told by the listener thread.
struct ListenOutcome {
    enum State { Pending, Listening, Failed };
    std::mutex lock;
    std::condition_variable changed;
    State state = Pending;

    // Records the outcome once; later calls change nothing. Thread safe.
    void Set(State outcome);
    // The outcome, waiting up to `milliseconds` while it is Pending. Thread safe.
    State WaitFor(int milliseconds);
};

// Makes the session of one worker; MakeSession unless a test installs its own.
using SessionMaker = std::unique_ptr<LineConnection> (*)(uint16_t service, WorkerSlot* slot);

// One per service, process-wide. Fields written by StartListener before the thread starts
// are only read by the listener afterwards.
struct ListenerControl {
    // Non-zero asks the listener to end; the listener looks at it at least once a second.
    std::atomic<int> stop{0};
    std::thread thread;
    std::atomic<uint32_t> threadId{0};
    uint16_t service = 0;
    uint16_t port = 0;
    int32_t workers = 0;
    // Connections of this listener speak TLS from the first byte (SMTPSPORT, POP3SPORT).
    bool implicitTls = false;
    // Connections of this listener are the submission port's (SUBMISSIONPORT): users log in
    // before they send (SmtpSession::SubmissionRules).
    bool submission = false;
    // The local addresses to listen on (SplitListenAddresses); StartListener fills it from
    // LISTENADDRESS, StartListenerOn uses it as it stands ("0.0.0.0" when empty).
    std::vector<std::string> addresses;
    // The addresses are the built-in ones (LISTENADDRESS unset): "::" that fails because the
    // host has no IPv6 is skipped (logged at info), and the service listens on IPv4 alone.
    bool ipv6Optional = false;

    // Bounds of the shut-down waits (tests shorten them), and the session maker.
    int workerStopWaitMs = 10000;
    int listenerStopWaitMs = 30000;
    SessionMaker makeSession = &MakeSession;

    // Shared with the listener thread, so that a listener given up on never signals into a
    // record that a later start reuses.
    std::shared_ptr<ThreadEndSignal> ended;
    std::shared_ptr<ListenOutcome> outcome;
};

// Reads the port and worker count of `service` (SMTPPORT/SMTPSERVERS or POP3PORT/
// POP3SERVERS) from Settings() and starts the listener thread. Returns 1 when the service
// runs, or when it is not started because its worker count is 0 or less (then "number of
// SMTP server is 0." / "number of POP3 server is 0." is logged); 0 when the record is already
// in use, the service code is unknown, the port is 0, or the thread cannot be started.
int StartListener(ListenerControl& control, uint16_t service);

// The implicit-TLS listener of `service`: SMTPSPORT with SMTPSERVERS workers, or POP3SPORT
// with POP3SERVERS. Returns 1 when it runs, and also when the port is not set (nothing is
// started) or no certificate is loaded (then logged at error, nothing is started); 0 as for
// StartListener.
int StartTlsListener(ListenerControl& control, uint16_t service);

// The submission listener (SUBMISSIONPORT, STARTTLS, RFC 6409) with SMTPSERVERS workers of
// its own; its log says "SUBMISSION Listen started.". Returns 1 when it runs, and also when
// the port is not set (nothing is started); 0 as for StartListener. Without a TLS
// certificate it listens all the same (a warning says that no login can be taken there
// until one is loaded), so that a certificate a reload brings makes it usable.
int StartSubmissionListener(ListenerControl& control);

// As StartListener with the port and worker count given instead of read from the settings.
int StartListenerOn(ListenerControl& control, uint16_t service, uint32_t port, int32_t workers);

// Waits up to `milliseconds` for the started listener of `control` to listen. True when it
// listens on every address; false when any address could not be listened on (the listener
// then ends), it has no thread
// (not started, or not needed because its worker count is 0), or the wait ran out.
// Only on the main thread.
bool WaitUntilListening(ListenerControl& control, int milliseconds);

// Asks the listener to end and waits for it up to listenerStopWaitMs; logs "Listen thread
// was terminated." or "Listen thread was force terminated.". Does nothing for a record
// without a listener. The record can be started again afterwards.
void StopListener(ListenerControl& control);

// The most connections one client address may hold at once on a service with `workers`
// workers, from MAXCLIENTCONNECTIONS: a number as it stands (0: no limit); none (auto): a
// quarter of the workers, at least 2 and at most 10.
int ClientConnectionLimit(std::optional<uint32_t> setting, int workers);

// The number of listener, worker and turn-away threads given up on so far in this process. When it
// is not 0, a thread may still be running and using the process-wide objects, so the process should
// end without destroying them. Thread safe.
int GivenUpThreadCount();
