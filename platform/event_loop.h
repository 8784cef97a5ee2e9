// The main thread's event loop: interval timers, watched descriptors and signals, in the
// style of a window's message loop. Timer and descriptor callbacks run on the loop's thread
// one at a time. Quit may be called from any thread or from a signal callback; every other
// operation only on the loop's thread (callbacks may set and kill timers and watches).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace platform {

class EventLoop {
  public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Starts (or restarts) timer `id` firing every intervalMs milliseconds (at least 1), by
    // the clock in force (platform::CurrentClock).
    void SetTimer(int id, uint32_t intervalMs, std::function<void()> callback);
    void KillTimer(int id);

    // Calls back whenever the descriptor is readable (or hung up), until Unwatch. A
    // descriptor closed while watched is dropped from the watch.
    void Watch(int fd, std::function<void()> callback);
    void Unwatch(int fd);

    // Routes the signal to a callback on the loop's thread (SIGINT, SIGTERM ...), with
    // SA_RESTART. One loop per process handles signals; the loop's end restores the
    // signal's earlier disposition. False for a signal that cannot be caught.
    bool HandleSignal(int signo, std::function<void()> callback);

    // Runs until Quit. Returns the code given to Quit (at once when Quit came before Run),
    // or -1 when poll fails for a reason other than a signal.
    int Run();
    // Calls the timers that are due by the clock in force, each once however late (missed
    // intervals are not made up), and sets each one's next time an interval from now;
    // returns how many were called. Run does this after every wait; a test that drives a
    // ManualClock calls it after moving the clock on.
    int FireDueTimers();
    // Ends Run after the callback in progress. Thread safe and async-signal safe.
    void Quit(int code = 0);

  private:
    struct Timer {
        uint32_t intervalMs;
        int64_t due;
        std::function<void()> callback;
    };
    std::map<int, Timer> timers_;
    std::map<int, std::function<void()>> watches_;
    std::map<int, std::function<void()>> signals_;
    int wakePipe_[2] = {-1, -1};
    std::atomic<int> quitCode_{0};
    std::atomic<bool> quit_{false};
};

}  // namespace platform
