/*
 * Runs callbacks for timers, readable descriptors and caught signals on the thread that calls Run,
 * which sleeps in a single poll. Each round takes its timeout from the nearest timer, rebuilds the
 * descriptor list, then serves signals, watches and due timers in that order. Signals arrive
 * through a process-wide pipe and Quit through a pipe of the loop's own, so either can end a poll
 * in progress. Callbacks may change the tables while they are being served, so entries are looked
 * up again and callbacks copied before the call.
 */
#include "platform/event_loop.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "platform/clock.h"

namespace platform {

namespace {

// One pipe for the whole process carries caught signals to the loop: a signal handler may
// run on any thread and may do little more than write(2).
int g_signalPipe[2] = {-1, -1};
std::once_flag g_signalPipeOnce;
struct sigaction g_previousActions[NSIG];
bool g_haveStoredAction[NSIG];

void OnSignal(int signo) {
    // The write may change errno, which the interrupted code may be about to read.
    int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signo);
    ssize_t ignored =
        write(g_signalPipe[1], &byte, 1);  // a full pipe drops a repeat: signals coalesce anyway
    (void)ignored;
    errno = saved;
}

bool SignalPipeReady() {
    // Tried once only: after a failed pipe2 each later call returns false as well.
    std::call_once(g_signalPipeOnce, [] {
        if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
            g_signalPipe[0] = g_signalPipe[1] = -1;
    });
    return g_signalPipe[0] >= 0;
}

// Timers are measured by the clock in force, so that a test can drive them.
int64_t NowMs() { return MonotonicMilliseconds(); }

void Drain(int fd) {
    char buffer[256];
    // Ends because the pipe is non-blocking: reading it when empty fails instead of waiting.
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
}

}  // namespace

EventLoop::EventLoop() {
    if (pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) wakePipe_[0] = wakePipe_[1] = -1;
}

EventLoop::~EventLoop() {
    for (const auto& entry : signals_) {
        const int signo = entry.first;
        if (g_haveStoredAction[signo]) {
            sigaction(signo, &g_previousActions[signo], nullptr);
            // Cleared so that a later loop saves the action it finds then.
            g_haveStoredAction[signo] = false;
        }
    }
    if (wakePipe_[0] >= 0) close(wakePipe_[0]);
    if (wakePipe_[1] >= 0) close(wakePipe_[1]);
}

void EventLoop::SetTimer(int id, uint32_t intervalMs, std::function<void()> callback) {
    // An interval of 0 would be due again at once and keep the loop spinning.
    if (intervalMs == 0) intervalMs = 1;
    timers_[id] = Timer{intervalMs, NowMs() + intervalMs, std::move(callback)};
}

void EventLoop::KillTimer(int id) { timers_.erase(id); }

void EventLoop::Watch(int fd, std::function<void()> callback) {
    watches_[fd] = std::move(callback);
}

void EventLoop::Unwatch(int fd) { watches_.erase(fd); }

bool EventLoop::HandleSignal(int signo, std::function<void()> callback) {
    // The number travels through the pipe as one byte, hence the limit of 255.
    if (signo <= 0 || signo >= NSIG || signo > 255 || !SignalPipeReady()) {
        errno = EINVAL;
        return false;
    }
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction previous;
    if (sigaction(signo, &action, &previous) != 0) return false;
    // Only the first registration saves the action; a second one would find OnSignal itself and
    // lose the original.
    if (!g_haveStoredAction[signo]) {
        g_previousActions[signo] = previous;
        g_haveStoredAction[signo] = true;
    }
    signals_[signo] = std::move(callback);
    return true;
}

int EventLoop::Run() {
    std::vector<struct pollfd> fds;
    while (!quit_.load()) {
        int64_t now = NowMs();
        // -1 lets poll wait without limit when there is no timer. With timers due in 40 and 15 ms
        // the result is 15; an overdue one gives 0.
        int timeout = -1;
        for (const auto& entry : timers_) {
            int64_t wait = entry.second.due - now;
            if (wait < 0) wait = 0;
            if (timeout < 0 || wait < timeout) timeout = static_cast<int>(wait);
        }

        fds.clear();
        fds.push_back({wakePipe_[0], POLLIN, 0});
        const bool signalsWatched = !signals_.empty() && g_signalPipe[0] >= 0;
        // poll skips a negative descriptor, so the entry keeps its place and the watches start at
        // index 2 either way.
        fds.push_back({signalsWatched ? g_signalPipe[0] : -1, POLLIN, 0});
        for (const auto& entry : watches_) fds.push_back({entry.first, POLLIN, 0});

        int ready = poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) return -1;
        // A handler interrupted poll; its byte is already in the pipe, so the next round picks it
        // up.
        if (ready < 0) continue;

        if (fds[0].revents != 0) Drain(wakePipe_[0]);
        if (signalsWatched && fds[1].revents != 0) {
            unsigned char signos[64];
            ssize_t got;
            while (!quit_.load() && (got = read(g_signalPipe[0], signos, sizeof signos)) > 0) {
                for (ssize_t i = 0; i < got && !quit_.load(); ++i) {
                    auto it = signals_.find(signos[i]);
                    if (it == signals_.end()) continue;
                    std::function<void()> callback = it->second;  // may unregister itself
                    callback();
                }
            }
        }
        for (size_t i = 2; i < fds.size() && !quit_.load(); ++i) {
            // poll reports hang-ups and errors unasked, so the callback runs for these too, not
            // just for readable data.
            if (fds[i].revents == 0) continue;
            auto it = watches_.find(fds[i].fd);
            if (it == watches_.end()) continue;  // unwatched by an earlier callback
            if (fds[i].revents & POLLNVAL) {
                // Closed without Unwatch: it would be reported at once forever.
                watches_.erase(it);
                continue;
            }
            // Copied because the callback may unwatch its own descriptor, which would destroy the
            // stored function while it runs.
            std::function<void()> callback = it->second;
            callback();
        }

        FireDueTimers();
    }
    // Cleared on the way out so that Run can be called again; a Quit made before Run makes it
    // return at once.
    quit_.store(false);
    return quitCode_.load();
}

int EventLoop::FireDueTimers() {
    // Timers that are due fire once, however late: missed intervals are not made up.
    const int64_t now = NowMs();
    // The ids are collected first, since callbacks may add or erase timers and upset a walk over
    // the map.
    std::vector<int> due;
    for (const auto& entry : timers_) {
        if (entry.second.due <= now) due.push_back(entry.first);
    }
    int fired = 0;
    for (int id : due) {
        if (quit_.load()) break;
        auto it = timers_.find(id);
        if (it == timers_.end() || it->second.due > now) continue;  // killed or set anew
        // Moved on before the call, so a KillTimer or SetTimer inside the callback has the last
        // word. A 1000 ms timer due at 5000 and served at 7300 fires once and is next due at 8300.
        it->second.due = now + it->second.intervalMs;
        std::function<void()> callback = it->second.callback;
        callback();
        ++fired;
    }
    return fired;
}

void EventLoop::Quit(int code) {
    // The code is stored before the flag, so a Run that sees the flag reads the matching code.
    quitCode_.store(code);
    quit_.store(true);
    if (wakePipe_[1] >= 0) {
        const char byte = 'q';
        ssize_t ignored = write(wakePipe_[1], &byte, 1);
        (void)ignored;
    }
}

}  // namespace platform
