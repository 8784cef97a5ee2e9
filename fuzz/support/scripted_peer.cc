/*
 * Plays a fixed client script into one end of a socket pair and collects the replies from the
 * other direction. The constructor writes and shuts the sending side before it starts the reader
 * thread, so the script is in place before the session runs. Finish joins that thread, which ends
 * only when the session's end is closed.
 */
#include "support/scripted_peer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// Past this size the reader goes on reading but stops storing, so a talkative session is never
// blocked.
constexpr size_t kMaxKept = 1024 * 1024;

}  // namespace

ScriptedPeer::ScriptedPeer(std::string_view script) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        std::perror("socketpair");
        std::abort();
    }
    sessionHandle_ = pair[0];
    peerHandle_ = pair[1];
    // Room for the whole script, so that writing it never waits for the session.
    int size = static_cast<int>(kMaxScript * 2);
    setsockopt(peerHandle_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(sessionHandle_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    script = script.substr(0, kMaxScript);
    while (!script.empty()) {
        const ssize_t n = write(peerHandle_, script.data(), script.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        script.remove_prefix(static_cast<size_t>(n));
    }
    // Shuts only the sending direction; replies can still be read through the same handle.
    shutdown(peerHandle_, SHUT_WR);
    reader_ = std::thread([this] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(peerHandle_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (received_.size() < kMaxKept) received_.append(buffer, static_cast<size_t>(n));
        }
    });
}

ScriptedPeer::~ScriptedPeer() {
    Finish();
    close(peerHandle_);
}

const std::string& ScriptedPeer::Finish() {
    // A second call, such as the destructor's after an explicit Finish, finds nothing to join.
    // After the join no other thread touches received_, so it needs no lock.
    if (reader_.joinable()) reader_.join();
    return received_;
}
