#include "server/core/listener.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include "platform/clock.h"

#include "common/socket_base.h"
#include "common/string_routines.h"

#include "server/log/syslog_client.h"
#include "server/tls/server_tls.h"
#include "server/tls/tls_stream.h"
#include "server/runtime/config.h"
#include "server/runtime/listen_addresses.h"
#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"

namespace {

std::atomic<int> g_givenUp{0};

// How long the listener lets the busy reply wait for room in the socket's send buffer: a
// new connection's buffer is empty, so the reply goes out at once unless something is wrong.
constexpr int kBusyReplyWaitMicroseconds = 100000;

// A client turned away on an implicit-TLS port is told so over TLS, by a short-lived thread
// of its own: at most this many at once (beyond them the connection is closed without a
// reply), each done with the handshake within kTlsBusyHandshakeSeconds.
constexpr int kTlsTurnAwayMax = 8;
constexpr int kTlsBusyHandshakeSeconds = 5;
// How long a listener that ends waits for its turn-away threads (a stopped handshake ends
// within a second).
constexpr int kTlsTurnAwayStopWaitMs = 5000;

// The turn-away threads of one listener: how many run, and the stop flag their handshakes
// watch. Shared with the threads, so that it outlives a listener that gives up on them.
struct TurnAwayCrew {
    std::mutex lock;
    std::condition_variable changed;
    int running = 0;
    std::atomic<int> stop{0};
};

// Slots of workers given up on: still in use by their stray threads, so never freed; kept
// reachable here for the life of the process.
std::mutex g_strayLock;
std::vector<WorkerSlot*>* g_straySlots = nullptr;

void KeepForStrayThread(std::unique_ptr<WorkerSlot> slot) {
    std::lock_guard<std::mutex> hold(g_strayLock);
    if (g_straySlots == nullptr) g_straySlots = new (std::nothrow) std::vector<WorkerSlot*>();
    WorkerSlot* raw = slot.release();
    if (g_straySlots == nullptr) return;
    try {
        g_straySlots->push_back(raw);
    } catch (const std::exception&) {
        // Out of memory: the slot simply stays allocated without a record of it.
    }
}

void Log(const char* message, unsigned severity) { ServerLog().Log(message, severity); }

// Blocks the worker until the listener wakes it (with a connection or a stop request).
// Replaces the device's thread suspension: `wake` is set under the slot's lock, so a wake-up
// that comes before the wait is not lost.
// A worker that was handed its next connection while it was finishing finds `wake` already
// set and goes straight on, without ever showing as idle.
void WaitForWakeUp(WorkerSlot& slot, bool markIdle) {
    std::unique_lock<std::mutex> hold(slot.lock);
    if (markIdle && !slot.wake) slot.idle.store(WorkerSlot::kIdle);
    slot.wakeUp.wait(hold, [&slot] { return slot.wake; });
    slot.wake = false;
}

// The connection handed to the worker, now the caller's; -1 when none is waiting.
int TakeSocket(WorkerSlot& slot) {
    std::lock_guard<std::mutex> hold(slot.lock);
    const int socket = slot.socket;
    slot.socket = -1;
    return socket;
}

void MarkWorkerEnded(WorkerSlot& slot) {
    std::lock_guard<std::mutex> hold(slot.lock);
    slot.ended = true;
    slot.endedSignal.notify_all();
}

void WorkerThreadProc(WorkerSlot* slot) {
    if (slot == nullptr) {
        Log("console thread: fatal error caused by invalid pointer.", kSeverityError);
        return;
    }
    slot->threadId.store(platform::CurrentThreadId());
    // A new worker waits, ready, until its first connection or the stop request.
    WaitForWakeUp(*slot, false);
    Log("AcceptThread:START", kSeverityDebug);
    if (!slot->session) {
        Log("console thread: fatal error caused by no memory.", kSeverityError);
        MarkWorkerEnded(*slot);
        return;
    }
    while (slot->stop.load() == 0) {
        slot->idle.store(WorkerSlot::kServing);
        slot->finishMarked = false;
        LineConnection& session = *slot->session;
        session.SetWorkerSlot(slot);
        session.SetHandle(TakeSocket(*slot));
        Log("AcceptThread:Dialogue in.", kSeverityDebug);
        session.Run();
        slot->MarkConversationEnding();  // for sessions that did not say so themselves
        Log("AcceptThread:Dialogue out", kSeverityDebug);
        Log("AcceptThread:SUSPEND...", kSeverityDebug);
        WaitForWakeUp(*slot, true);
        Log("AcceptThread:RESUME...", kSeverityDebug);
        slot->idle.store(WorkerSlot::kServing);
    }
    // A connection handed over together with the stop request was never served: hang up
    // rather than leave the client waiting on a descriptor nobody owns.
    SocketBase unserved(SocketBase::AttachHandle{TakeSocket(*slot)});
    unserved.Close();
    Log("AcceptThread:END", kSeverityDebug);
    MarkWorkerEnded(*slot);
}

// Wakes the worker of `slot` with a new connection. The socket and peer are stored, and the
// slot marked busy, before the wake-up, under the lock the worker waits with.
void HandOver(WorkerSlot& slot, int socket, const sockaddr_storage& peer) {
    {
        std::lock_guard<std::mutex> hold(slot.lock);
        slot.socket = socket;
        slot.peer = peer;
        slot.idle.store(WorkerSlot::kServing);
        slot.wake = true;
    }
    slot.wakeUp.notify_one();
}

void WakeToStop(WorkerSlot& slot) {
    slot.stop.store(1);
    {
        std::lock_guard<std::mutex> hold(slot.lock);
        slot.wake = true;
    }
    slot.wakeUp.notify_one();
}

// True when the worker ended within `milliseconds`.
bool WaitWorkerEnd(WorkerSlot& slot, int milliseconds) {
    std::unique_lock<std::mutex> hold(slot.lock);
    return slot.endedSignal.wait_for(hold, std::chrono::milliseconds(milliseconds),
                                     [&slot] { return slot.ended; });
}

// Sends `reply` and closes `socket`. The reply goes out with a short bounded send, so a
// client that does not read cannot hold the listener.
void SendAndClose(int socket, const std::string& reply) {
    SocketBase dropped(SocketBase::AttachHandle{socket});
    dropped.SetTimeout(0, kBusyReplyWaitMicroseconds);
    if (!reply.empty()) dropped.Send(reply.data(), static_cast<int>(reply.size()));
    // Bytes the client sent already would turn the close into a reset, which may destroy
    // the reply before the client has read it.
    char discard[512];
    while (recv(socket, discard, sizeof discard, MSG_DONTWAIT) > 0) {
    }
    dropped.Close();
}

// The body of a turn-away thread: the handshake, the busy reply over TLS, the closing alert.
// A client whose handshake fails or runs out of time is closed without a word.
void TurnAwayOverTls(int socket, std::string reply, std::shared_ptr<TurnAwayCrew> crew,
                     std::shared_ptr<const TlsContext> context) {
    {
        SocketBase dropped(SocketBase::AttachHandle{socket});
        dropped.SetTimeout(1, 0);
        HandshakeLimit limit;
        limit.seconds = kTlsBusyHandshakeSeconds;
        limit.stop = &crew->stop;
        std::string error;
        std::unique_ptr<TlsStream> stream = TlsStream::Accept(dropped, *context, limit, error);
        if (stream) {
            stream->Send(reply.data(), static_cast<int>(reply.size()));
            stream.reset();  // the closing alert, before the socket goes
        }
        char discard[512];
        while (recv(socket, discard, sizeof discard, MSG_DONTWAIT) > 0) {
        }
        dropped.Close();
    }
    std::lock_guard<std::mutex> hold(crew->lock);
    --crew->running;
    crew->changed.notify_all();
}

// Tells the client of the accepted `socket` that the service is busy and closes it; a mail
// client that sees the reply retries later. On an implicit-TLS port the reply waits for the
// handshake, on a thread of the crew; with the crew full the connection is closed at once,
// as plain text there would only look like a broken handshake to the client.
void TurnAway(int socket, const sockaddr_storage& peer, uint16_t service,
              const std::shared_ptr<TurnAwayCrew>& crew) {
    const std::string reply = BusyReply(service);
    // Held by the turn-away thread: a reload may replace the context meanwhile.
    std::shared_ptr<const TlsContext> context = crew ? CurrentServerTls() : nullptr;
    if (!crew) {
        SendAndClose(socket, reply);
    } else {
        bool started = false;
        if (context != nullptr) {
            std::lock_guard<std::mutex> hold(crew->lock);
            if (crew->running < kTlsTurnAwayMax) {
                try {
                    std::thread(TurnAwayOverTls, socket, reply, crew, context).detach();
                    ++crew->running;
                    started = true;
                } catch (const std::exception&) {
                    // No thread: closed below without a reply.
                }
            }
        }
        if (!started) SendAndClose(socket, std::string());
    }

    char address[kAddressTextMax] = "unknown";
    if (!SocketAddressText(peer, address, sizeof address))
        snprintf(address, sizeof address, "unknown");
    char text[128];
    snprintf(text, sizeof text, "%s service busy: connection from %s turned away.",
             service == kServiceSmtp ? "SMTP" : "POP3", address);
    Log(text, kSeverityWarning);
}

// Waits up to kTlsTurnAwayStopWaitMs for the crew's threads to end, after asking them to.
// Threads still running then are counted as given up on.
void StopCrew(const std::shared_ptr<TurnAwayCrew>& crew) {
    if (!crew) return;
    crew->stop.store(1);
    std::unique_lock<std::mutex> hold(crew->lock);
    crew->changed.wait_for(hold, std::chrono::milliseconds(kTlsTurnAwayStopWaitMs),
                           [&crew] { return crew->running == 0; });
    if (crew->running > 0) g_givenUp.fetch_add(crew->running);
}

// The number of connections from the host of `peer` that workers serve now (a worker that
// is finishing its conversation no longer counts).
int ConnectionsFrom(const sockaddr_storage& peer,
                    const std::vector<std::unique_ptr<WorkerSlot>>& slots) {
    char address[kAddressTextMax];
    if (!SocketAddressText(peer, address, sizeof address)) return 0;
    int count = 0;
    for (const auto& slot : slots) {
        if (slot->idle.load() != WorkerSlot::kServing) continue;
        // Only this thread writes `peer` (in HandOver), so reading it here needs no lock.
        char other[kAddressTextMax];
        if (SocketAddressText(slot->peer, other, sizeof other) && StrCmp(address, other) == 0) {
            ++count;
        }
    }
    return count;
}

// The first slot in slot order that is idle, else the first that is finishing its
// conversation; null when every worker is serving.
WorkerSlot* ReadyWorker(std::vector<std::unique_ptr<WorkerSlot>>& slots) {
    for (auto& slot : slots) {
        if (slot->idle.load() == WorkerSlot::kIdle) return slot.get();
    }
    for (auto& slot : slots) {
        if (slot->idle.load() == WorkerSlot::kFinishing) return slot.get();
    }
    return nullptr;
}

// Gives one pending connection of `listening` to the first ready worker, or turns it away
// when every worker is serving or its client already holds its share of them.
void AcceptOne(SocketBase& listening, const ListenerControl& control,
               std::vector<std::unique_ptr<WorkerSlot>>& slots,
               const std::shared_ptr<TurnAwayCrew>& crew) {
    Log("AcceptThread:Readable.", kSeverityDebug);
    WorkerSlot* slot = ReadyWorker(slots);
    sockaddr_storage peer{};
    int socket = listening.Accept(&peer);
    if (socket == -1) {
        if (slot != nullptr) Log("Accept failed.", kSeverityError);
        return;
    }
    if (slot != nullptr) {
        int limit;
        {
            TablesSnapshot tables;  // the current settings, so that a reload counts at once
            limit = ClientConnectionLimit(CurrentConfig().maxClientConnections, control.workers);
        }
        if (limit == 0 || ConnectionsFrom(peer, slots) < limit) {
            HandOver(*slot, socket, peer);
            return;
        }
    }
    TurnAway(socket, peer, control.service, crew);
}

// Waits on every listening socket at once, a second at a time so that the stop flag is
// looked at at least once a second, and serves each that has a connection pending.
void AcceptLoop(ListenerControl& control, std::vector<std::unique_ptr<SocketBase>>& listening,
                std::vector<std::unique_ptr<WorkerSlot>>& slots,
                const std::shared_ptr<TurnAwayCrew>& crew) {
    std::vector<pollfd> waits(listening.size());
    while (control.stop.load() == 0) {
        for (size_t i = 0; i < listening.size(); ++i) {
            waits[i] = pollfd{listening[i]->Handle(), POLLIN, 0};
        }
        if (poll(waits.data(), waits.size(), 1000) <= 0) continue;
        for (size_t i = 0; i < listening.size() && control.stop.load() == 0; ++i) {
            if (waits[i].revents == 0) continue;
            listening[i]->SetTimeout(1, 0);
            AcceptOne(*listening[i], control, slots, crew);
        }
    }
}

// Opens a listening socket for every address of the record; the ones that fail are
// logged with the address, the port and the reason. Returns the sockets that listen.
// `skipped` counts the addresses left out on purpose (see ipv6Optional).
std::vector<std::unique_ptr<SocketBase>> OpenListeningSockets(const ListenerControl& control,
                                                              size_t& skipped) {
    std::vector<std::unique_ptr<SocketBase>> open;
    std::vector<std::string> addresses = control.addresses;
    if (addresses.empty()) addresses.push_back("0.0.0.0");
    skipped = 0;
    for (const std::string& address : addresses) {
        auto socket = std::make_unique<SocketBase>(SOCK_STREAM);
        if (socket->Listen(address.c_str(), control.port) == -1) {
            const bool noIpv6 =
                errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL || errno == EPROTONOSUPPORT;
            if (control.ipv6Optional && address == "::" && noIpv6) {
                char line[160];
                std::snprintf(line, sizeof line,
                              "No IPv6 on this host: port %u listens on IPv4 only.",
                              static_cast<unsigned>(control.port));
                Log(line, kSeverityInfo);
                ++skipped;
                continue;
            }
            char line[320];
            std::snprintf(line, sizeof line, "Listen failed. %s port %u: %s", address.c_str(),
                          static_cast<unsigned>(control.port), std::strerror(errno));
            Log(line, kSeverityError);
            continue;
        }
        open.push_back(std::move(socket));
    }
    return open;
}

void ShutDownWorkers(int workerStopWaitMs, std::vector<std::unique_ptr<WorkerSlot>>& slots) {
    Log("ListenThread:TerminateServers...", kSeverityDebug);
    for (auto& slot : slots) {
        if (slot->thread.joinable()) WakeToStop(*slot);
    }
    for (auto& slot : slots) {
        bool givenUp = false;
        if (slot->thread.joinable()) {
            if (WaitWorkerEnd(*slot, workerStopWaitMs)) {
                slot->thread.join();
            } else {
                Log("Accept thread was force terminated.", kSeverityDebug);
                slot->thread.detach();
                g_givenUp.fetch_add(1);
                givenUp = true;
            }
        }
        if (givenUp) {
            // The stray worker still uses its slot and session: leave both allocated.
            KeepForStrayThread(std::move(slot));
        } else {
            slot->session.reset();
        }
        Log("Accept thread terminated.", kSeverityDebug);
    }
    slots.clear();
}

// Sets up the pool; false (after setting up what it could) when a session or a thread could
// not be made.
bool SetUpWorkers(ListenerControl& control, std::vector<std::unique_ptr<WorkerSlot>>& slots,
                  int count) {
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<WorkerSlot> slot(new (std::nothrow) WorkerSlot());
        if (!slot) return false;
        WorkerSlot* raw = slot.get();
        slots.push_back(std::move(slot));
        raw->session = control.makeSession(control.service, raw);
        if (!raw->session) return false;
        raw->session->SetImplicitTls(control.implicitTls);
        raw->session->SetSubmission(control.submission);
        try {
            raw->thread = std::thread(WorkerThreadProc, raw);
        } catch (const std::system_error&) {
            return false;
        }
    }
    return true;
}

void RunListener(ListenerControl& control, ListenOutcome& outcome) {
    // Read while the record is surely alive: once StopListener has given up on this thread,
    // the record may be freed or started again while the workers are still being collected.
    const int workerStopWaitMs = control.workerStopWaitMs;
    std::vector<std::unique_ptr<SocketBase>> listening;
    int count = control.workers;
    if (count <= 0) {
        Log("config.txt: no servers?", kSeverityError);
        count = 0;
    }
    std::vector<std::unique_ptr<WorkerSlot>> slots;
    try {
        slots.reserve(static_cast<size_t>(count));
    } catch (const std::exception&) {
        Log("Memory error.", kSeverityError);
        return;
    }
    std::shared_ptr<TurnAwayCrew> crew;
    if (control.implicitTls) {
        try {
            crew = std::make_shared<TurnAwayCrew>();
        } catch (const std::exception&) {
            Log("Memory error.", kSeverityError);
            return;
        }
    }
    if (SetUpWorkers(control, slots, count)) {
        size_t skipped = 0;
        listening = OpenListeningSockets(control, skipped);
        // Every address or none: a service that listens on part of its addresses is a
        // fault the server ends on, not a state to run in.
        const size_t meant = (control.addresses.empty() ? 1 : control.addresses.size()) - skipped;
        if (!listening.empty() && listening.size() == meant) {
            const bool smtp = control.service == kServiceSmtp;
            Log(control.submission    ? "SUBMISSION Listen started."
                : control.implicitTls ? (smtp ? "SMTPS Listen started." : "POP3S Listen started.")
                                      : (smtp ? "SMTP Listen started." : "POP3 Listen started."),
                kSeverityInfo);
            outcome.Set(ListenOutcome::Listening);
            AcceptLoop(control, listening, slots, crew);
        }
    }
    outcome.Set(ListenOutcome::Failed);  // no effect once it has listened
    StopCrew(crew);
    ShutDownWorkers(workerStopWaitMs, slots);
    Log("ListenThread:Exit", kSeverityDebug);
    listening.clear();
}

void SetListenAddresses(ListenerControl& control) {
    const Config& config = CurrentConfig();
    control.addresses = config.listenAddresses;
    // No address written: the built-in pair.
    control.ipv6Optional = !config.listenAddressGiven;
}

// The port and pool of a service: SMTPPORT or SMTPSPORT with SMTPSERVERS, POP3PORT or
// POP3SPORT with POP3SERVERS. False for an unknown service.
bool ServicePortAndPool(uint16_t service, bool implicitTls, uint32_t& port, int32_t& workers) {
    const Config& config = CurrentConfig();
    if (service == kServiceSmtp) {
        port = implicitTls ? config.smtpsPort : config.smtpPort;
        workers = static_cast<int32_t>(config.smtpServers);
        return true;
    }
    if (service == kServicePop3) {
        port = implicitTls ? config.pop3sPort : config.pop3Port;
        workers = static_cast<int32_t>(config.pop3Servers);
        return true;
    }
    return false;
}

void ListenThreadProc(ListenerControl* control, std::shared_ptr<ThreadEndSignal> ended,
                      std::shared_ptr<ListenOutcome> outcome) {
    control->threadId.store(platform::CurrentThreadId());
    RunListener(*control, *outcome);
    ended->Signal();
}

}  // namespace

int GivenUpThreadCount() { return g_givenUp.load(); }

int ClientConnectionLimit(std::optional<uint32_t> setting, int workers) {
    if (setting.has_value()) {
        return *setting > INT32_MAX ? INT32_MAX : static_cast<int>(*setting);
    }
    // A client that holds more than ten connections at once is a fault or an attack, not
    // an office behind one address; below that, a quarter of the pool.
    const int quarter = workers / 4;
    return quarter < 2 ? 2 : quarter > 10 ? 10 : quarter;
}

void ListenOutcome::Set(State outcome) {
    std::lock_guard<std::mutex> hold(lock);
    if (state != Pending) return;
    state = outcome;
    changed.notify_all();
}

ListenOutcome::State ListenOutcome::WaitFor(int milliseconds) {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait_for(hold, std::chrono::milliseconds(milliseconds),
                     [this] { return state != Pending; });
    return state;
}

bool WaitUntilListening(ListenerControl& control, int milliseconds) {
    if (!control.thread.joinable() || !control.outcome) return false;
    return control.outcome->WaitFor(milliseconds) == ListenOutcome::Listening;
}

void ThreadEndSignal::Signal() {
    std::lock_guard<std::mutex> hold(lock);
    ended = true;
    changed.notify_all();
}

bool ThreadEndSignal::WaitFor(int milliseconds) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::milliseconds(milliseconds),
                            [this] { return ended; });
}

int StartListener(ListenerControl& control, uint16_t service) {
    uint32_t port = 0;
    int32_t workers = 0;
    if (!ServicePortAndPool(service, false, port, workers)) return 0;
    SetListenAddresses(control);
    return StartListenerOn(control, service, port, workers);
}

int StartTlsListener(ListenerControl& control, uint16_t service) {
    uint32_t port = 0;
    int32_t workers = 0;
    if (!ServicePortAndPool(service, true, port, workers)) return 0;
    if (port == 0) return 1;
    // Said at start (StartFindings): "... is set, but no TLS certificate is loaded".
    if (ServerTls() == nullptr) return 1;
    control.implicitTls = true;
    SetListenAddresses(control);
    return StartListenerOn(control, service, port, workers);
}

int StartSubmissionListener(ListenerControl& control) {
    const uint32_t port = CurrentConfig().submissionPort;
    if (port == 0) return 1;
    // Without a certificate no login is taken there; said at start (StartFindings).
    control.submission = true;
    SetListenAddresses(control);
    return StartListenerOn(control, kServiceSmtp, port,
                           static_cast<int32_t>(CurrentConfig().smtpServers));
}

int StartListenerOn(ListenerControl& control, uint16_t service, uint32_t port, int32_t workers) {
    if (control.thread.joinable()) return 0;
    if (service != kServiceSmtp && service != kServicePop3) return 0;
    control.stop.store(0);
    control.service = service;
    control.port = static_cast<uint16_t>(port);
    if (control.port == 0) return 0;
    control.workers = workers;
    if (workers <= 0) {
        Log(service == kServiceSmtp ? "number of SMTP server is 0." : "number of POP3 server is 0.",
            kSeverityInfo);
        return 1;
    }
    try {
        control.ended = std::make_shared<ThreadEndSignal>();
        control.outcome = std::make_shared<ListenOutcome>();
        control.thread = std::thread(ListenThreadProc, &control, control.ended, control.outcome);
    } catch (const std::exception&) {
        control.ended.reset();
        control.outcome.reset();
        return 0;
    }
    return 1;
}

void StopListener(ListenerControl& control) {
    if (!control.thread.joinable()) return;
    control.stop.store(1);
    if (control.ended && control.ended->WaitFor(control.listenerStopWaitMs)) {
        control.thread.join();
        Log("Listen thread was terminated.", kSeverityDebug);
    } else {
        control.thread.detach();
        g_givenUp.fetch_add(1);
        Log("Listen thread was force terminated.", kSeverityDebug);
    }
    control.ended.reset();
    control.outcome.reset();
    control.threadId.store(0);
}
