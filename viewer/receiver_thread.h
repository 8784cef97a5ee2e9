// Receiver: owns the one ReceiverThread of the viewer and the state the window shares with
// it (stop request, severity filter, listen address and port). ReceiverThread binds the UDP
// port of the listen address, reports "Listen at <port>" or "Bind error at <address> port
// <port>: <reason>.", takes datagrams into a ReceiverCore and flushes the cache after every
// second without a datagram, and at the latest a second after its last flush. Start and Stop
// belong to one controlling thread (the window thread); the severity filter may be set from
// any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "viewer/receiver_output.h"
#include "viewer/syslog_line.h"
#include "viewer/viewer_settings.h"

// A cache this large is flushed without waiting for a quiet second, so that a sender that
// never pauses for a second neither hides its lines nor grows the viewer without bound.
inline constexpr size_t kCacheFlushBytes = 64 * 1024;

class Receiver {
  public:
    // Keeps references to the settings (read-only from now on) and the output, which must
    // outlive the receiver. `logFilePath` is the host path of the log file.
    Receiver(const ViewerSettings& settings, std::string logFilePath, ReceiverOutput& output);
    // Stops a running receiver.
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Starts ReceiverThread on `port` of the IPv4 address `address` (the `listenaddress`
    // setting when empty) after stopping any receiver still running. False when the thread
    // could not be started.
    bool Start(uint16_t port, const std::string& address = std::string());
    // Asks the receiver to stop and returns when it has ended: within about one second,
    // since it looks at the request after every receive wait. Datagrams already queued on
    // its socket and lines still in its cache are written and shown first. Returns at once when no
    // receiver runs or it ended on its own (the log file could not be opened). The receiver never
    // waits for the caller, so the caller may block here.
    void Stop();
    bool IsStarted() const { return thread_.joinable(); }

    // The highest severity shown and logged (0..7), read for each datagram. Thread safe.
    void SetSeverityFilter(int severity);
    int SeverityFilter() const { return severityFilter_.load(); }

    // The port and address of the receiver last started (0 and "" before the first start).
    uint16_t ListenPort() const { return listenPort_; }
    const std::string& ListenAddress() const { return listenAddress_; }
    // Lines found lost on the way (gaps in the senders' #SEQ) since the first start. Thread
    // safe.
    uint64_t LostLines() const { return lostLines_.load(); }
    const std::string& LogFilePath() const { return logFilePath_; }

  private:
    void ReceiverThread();

    const ViewerSettings& settings_;
    const std::string logFilePath_;
    ReceiverOutput& output_;
    std::atomic<int> stopRequest_{0};
    std::atomic<int> severityFilter_{kSeverityInfo};
    uint16_t listenPort_ = 0;
    std::string listenAddress_;
    std::atomic<uint64_t> lostLines_{0};
    std::thread thread_;
};
