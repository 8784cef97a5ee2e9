#include "server/delivery/remote_delivery.h"

#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <poll.h>
#include <unistd.h>

#include "server/runtime/launch_program.h"

namespace {

// Whether a run is going and whether another was asked for since it started. Never
// destroyed: the watching thread may outlive everything else at the end of the process.
struct RunState {
    std::mutex lock;
    bool running = false;
    bool wanted = false;
    // The message path of the latest start asked for meanwhile; the follow-up run takes it
    // first and then the whole queue, as every run does.
    std::string wantedPath;
};

RunState& State() {
    static RunState* state = new RunState();
    return *state;
}

void WaitForEnd(int endedFd) {
    pollfd entry{endedFd, POLLIN, 0};
    while (poll(&entry, 1, -1) < 0 && errno == EINTR) {
    }
    close(endedFd);
}

// Waits for each run to end and starts the follow-up run while one is wanted. A follow-up
// that cannot be started is left to the next send round.
void WatchRuns(int endedFd) {
    RunState& state = State();
    for (;;) {
        WaitForEnd(endedFd);
        std::lock_guard<std::mutex> hold(state.lock);
        if (!state.wanted) {
            state.running = false;
            return;
        }
        state.wanted = false;
        const std::string path = std::move(state.wantedPath);
        state.wantedPath.clear();
        if (LaunchProgram(kRemoteDeliveryProgram, path.empty() ? nullptr : path.c_str(),
                          &endedFd) == 0 ||
            endedFd < 0) {
            state.running = false;
            return;
        }
    }
}

}  // namespace

Outcome StartRemoteDelivery(const char* messagePath) {
    RunState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    if (state.running) {
        state.wanted = true;
        if (messagePath != nullptr) {
            try {
                state.wantedPath = messagePath;
            } catch (const std::exception&) {
                state.wantedPath.clear();  // the run still covers the whole queue
            }
        }
        return Outcome::Success();
    }
    int endedFd = -1;
    if (LaunchProgram(kRemoteDeliveryProgram, messagePath, &endedFd) == 0) {
        return Outcome::Temporary("the remote-delivery program cannot be started");
    }
    // Without a way to see the end (the run is already over, or the system gives none) the
    // next start goes ahead without waiting.
    if (endedFd < 0) return Outcome::Success();
    try {
        std::thread(WatchRuns, endedFd).detach();
        state.running = true;
    } catch (const std::system_error&) {
        close(endedFd);
    }
    return Outcome::Success();
}
