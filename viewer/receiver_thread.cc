#include "viewer/receiver_thread.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include <sys/socket.h>

#include "common/socket_base.h"

#include "viewer/log_file.h"
#include "viewer/receiver_core.h"

namespace {

// Bounds the drain at stop, so that a flood cannot keep the receiver from ending.
constexpr int kMaxDrainedDatagrams = 10000;

}  // namespace

Receiver::Receiver(const ViewerSettings& settings, std::string logFilePath, ReceiverOutput& output)
    : settings_(settings), logFilePath_(std::move(logFilePath)), output_(output) {}

Receiver::~Receiver() { Stop(); }

bool Receiver::Start(uint16_t port) {
    Stop();
    listenPort_ = port;
    stopRequest_.store(0);
    try {
        thread_ = std::thread(&Receiver::ReceiverThread, this);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void Receiver::Stop() {
    if (!thread_.joinable()) {
        return;
    }
    stopRequest_.store(1);
    thread_.join();
    stopRequest_.store(0);
}

void Receiver::SetSeverityFilter(int severity) {
    if (severity >= 0 && severity < kSeverityCount) {
        severityFilter_.store(severity);
    }
}

void Receiver::ReceiverThread() {
    SocketBase socket(SOCK_DGRAM);
    LogFile log(logFilePath_);
    if (!log.Open()) {
        // Without its log file the receiver does not run; Stop finds it ended.
        return;
    }
    char message[32];
    int length;
    bool bound = socket.Bind(listenPort_) == 0;
    if (bound) {
        length = std::snprintf(message, sizeof message, "Listen at %d\r\n", listenPort_);
    } else {
        length = std::snprintf(message, sizeof message, "Bind error.\r\n");
    }
    output_.ShowText(message, static_cast<size_t>(length));
    socket.SetTimeout(1, 0);

    ReceiverCore core(settings_, severityFilter_, log, output_);
    // One byte more than the largest datagram, for a terminator that no code here needs
    // but that keeps the area a valid text for anyone who looks at it in a debugger.
    char area[kMaxDatagram + 1];
    // One receive: the byte count, 0 after a wait without a datagram, -1 on an error.
    // MSG_TRUNC makes recvfrom report a datagram's full length, so one longer than the
    // area is recognised and dropped instead of being cut.
    auto receiveOne = [&]() {
        std::memset(area, 0, sizeof area);
        sockaddr_in sender{};
        socklen_t senderLength = sizeof sender;
        int received = socket.ReceiveFrom(area, static_cast<int>(kMaxDatagram), MSG_TRUNC,
                                          reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (received > 0 && static_cast<size_t>(received) <= kMaxDatagram) {
            core.TakeDatagram(area, static_cast<size_t>(received), sender);
            if (core.PendingBytes() >= kCacheFlushBytes) {
                core.Flush();
            }
        }
        return received;
    };
    while (stopRequest_.load() == 0) {
        if (!bound) {
            // Nothing can arrive; only the stop request is awaited.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (receiveOne() == 0) {
            core.Flush();
        }
    }
    // Datagrams already queued on the socket and lines still in the cache reach the log
    // file and the display before the receiver goes: a sender that never paused for a
    // second would otherwise lose everything since its last pause.
    if (bound) {
        socket.SetTimeout(0, 0);
        for (int i = 0; i < kMaxDrainedDatagrams && receiveOne() > 0; ++i) {
        }
    }
    core.Flush();
    socket.Close();
    log.Close();
}
