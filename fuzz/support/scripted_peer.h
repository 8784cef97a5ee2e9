// ScriptedPeer: the client side of a session under test, over a local socket pair. The
// whole script is written before the session starts and the writing side is then shut, so
// the session reads exactly these bytes and then meets a closed connection; a thread
// reads what the session sends until the session closes its end, so no reply can block.
// Made and destroyed on the fuzz thread.
#pragma once

#include <string>
#include <string_view>
#include <thread>

class ScriptedPeer {
  public:
    // The longest script written: what a socket pair's buffer holds without a reader.
    static constexpr size_t kMaxScript = 64 * 1024;

    // Makes the pair and writes `script` (cut at kMaxScript). Aborts when the pair cannot
    // be made.
    explicit ScriptedPeer(std::string_view script);
    // Waits for the session to close its end (Finish), then closes the peer's end.
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    // The session's end, for SetHandle: the session owns it from then on.
    int SessionHandle() const { return sessionHandle_; }

    // Waits until the session has closed its end and returns what it sent (the first
    // 1 MiB). Call after the session's Run has returned.
    const std::string& Finish();

  private:
    int sessionHandle_ = -1;
    int peerHandle_ = -1;
    std::string received_;
    std::thread reader_;
};
