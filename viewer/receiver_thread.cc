#include "viewer/receiver_thread.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/socket_base.h"

#include "viewer/log_file.h"
#include "viewer/receiver_core.h"

namespace {

// Bounds the drain at stop, so that a flood cannot keep the receiver from ending.
constexpr int kMaxDrainedDatagrams = 10000;

// Room the receiver asks the system for queued datagrams (the system may give less), so a
// burst of a sender's lines waits there while the receiver writes its log file.
constexpr int kReceiveBufferBytes = 4 << 20;

// A datagram socket bound to `port` of the IPv4 `address`; -1 with the reason in `error`.
int BindDatagramSocket(const std::string& address, uint16_t port, std::string* error) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
        *error = "not an IPv4 address";
        return -1;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::strerror(errno);
        return -1;
    }
    int room = kReceiveBufferBytes;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        *error = std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

Receiver::Receiver(const ViewerSettings& settings, std::string logFilePath, ReceiverOutput& output)
    : settings_(settings), logFilePath_(std::move(logFilePath)), output_(output) {}

Receiver::~Receiver() { Stop(); }

bool Receiver::Start(uint16_t port, const std::string& address) {
    Stop();
    listenPort_ = port;
    listenAddress_ = address.empty() ? settings_.ListenAddress() : address;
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
    LogFile log(logFilePath_);
    if (!log.Open()) {
        // Without its log file the receiver does not run; Stop finds it ended.
        return;
    }
    std::string error;
    int fd = BindDatagramSocket(listenAddress_, listenPort_, &error);
    SocketBase socket(SocketBase::AttachHandle{fd});
    bool bound = fd >= 0;
    std::string message;
    if (bound) {
        message = "Listen at " + std::to_string(listenPort_) + "\r\n";
    } else {
        message = "Bind error at " + listenAddress_ + " port " + std::to_string(listenPort_) +
                  ": " + error + ".\r\n";
        MaskControlBytes(message.data(), message.size() - 2);
    }
    output_.ShowText(message.data(), message.size());
    socket.SetTimeout(1, 0);

    ReceiverCore core(settings_, severityFilter_, log, output_);
    const uint64_t lostBefore = lostLines_.load();
    // One byte more than the largest datagram, for a terminator that no code here needs
    // but that keeps the area a valid text for anyone who looks at it in a debugger.
    char area[kMaxDatagram + 1];
    // One receive: the byte count, 0 after a wait without a datagram, -1 on an error.
    // MSG_TRUNC makes recvfrom report a datagram's full length, so one longer than the
    // area is recognised and dropped instead of being cut.
    auto lastFlush = std::chrono::steady_clock::now();
    auto receiveOne = [&]() {
        std::memset(area, 0, sizeof area);
        sockaddr_in sender{};
        socklen_t senderLength = sizeof sender;
        int received = socket.ReceiveFrom(area, static_cast<int>(kMaxDatagram), MSG_TRUNC,
                                          reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (received > 0 && static_cast<size_t>(received) <= kMaxDatagram) {
            core.TakeDatagram(area, static_cast<size_t>(received), sender);
            lostLines_.store(lostBefore + core.LostLines());
            // A full cache, or lines held for a second by a sender that never pauses that
            // long, are written and shown without waiting for a quiet second.
            if (core.PendingBytes() >= kCacheFlushBytes ||
                std::chrono::steady_clock::now() - lastFlush >= std::chrono::seconds(1)) {
                core.Flush();
                lastFlush = std::chrono::steady_clock::now();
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
            lastFlush = std::chrono::steady_clock::now();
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
