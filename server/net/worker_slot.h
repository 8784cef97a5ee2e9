// WorkerSlot: one worker thread's record in a listener's pool. The listener hands the worker
// an accepted connection through it and asks it to stop; the worker's session reads the
// stop flag (through LineConnection::ReadLine and directly) and the peer's address.
// The hand-over fields (socket, peer, wake) are written under `lock` and announced through
// `wakeUp`, so a worker never misses the wake-up that carries its next connection or its
// stop request. Defined here, below the listener, so that the line reader can look at the
// stop flag without knowing about threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

class LineConnection;

struct WorkerSlot {
    WorkerSlot();
    // Destroys the session. The worker thread must have ended (joined) or been given up.
    ~WorkerSlot();
    WorkerSlot(const WorkerSlot&) = delete;
    WorkerSlot& operator=(const WorkerSlot&) = delete;

    // Non-zero asks the worker and its session's line reader to end. Written by the
    // listener, read by the worker at least once a second.
    std::atomic<int> stop{0};
    std::thread thread;
    // Kernel id of the worker thread, 0 until it has started.
    std::atomic<uint32_t> threadId{0};
    // kIdle while the worker waits for a connection, kServing while it serves one, kFinishing
    // once its conversation is over and only the tidy-up is left. The listener hands new
    // connections to idle workers first and then to finishing ones, which take theirs as
    // soon as the tidy-up is done: a client that reconnects the moment it has its last
    // reply is never turned away while a worker is about to be free.
    static constexpr int kServing = 0;
    static constexpr int kIdle = 1;
    static constexpr int kFinishing = 2;
    std::atomic<int> idle{kIdle};
    // Set by the worker when its conversation was marked finishing, cleared when the next
    // one starts, so that one conversation is marked at most once. Only on the worker.
    bool finishMarked = false;
    // The accepted connection handed over and not yet taken by the worker, else -1.
    int socket = -1;
    // The client's address and port (IPv4 or IPv6) of that connection, as accept() gave it.
    sockaddr_storage peer{};
    // This worker's session, reused for every connection; owned by the slot.
    std::unique_ptr<LineConnection> session;

    // Hand-over: the listener sets `wake` (with socket and peer, or after `stop`) under the
    // lock and notifies; the worker waits for it. `ended` is set as the worker's last act.
    std::mutex lock;
    std::condition_variable wakeUp;
    bool wake = false;
    bool ended = false;
    std::condition_variable endedSignal;

    // Marks the conversation finishing (see `idle`), once per conversation; later calls do
    // nothing. Call it before the last reply goes out and when the conversation has ended.
    // From then on the session must not read `peer`: the listener may already have stored
    // the next client's there. Only on the worker thread while it serves a connection.
    void MarkConversationEnding();

    // The peer's address text (SocketAddressText) into `out` (kAddressTextMax bytes hold
    // every address). Only on the worker thread while it serves the connection.
    void PeerAddressText(char* out, int size) const;
};
