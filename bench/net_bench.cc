// Socket paths every session line and every event takes: LineConnection::ReadLine over a
// local stream pair, and SyslogClient::Log to a UDP port on 127.0.0.1.
#include <atomic>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/log/syslog_client.h"
#include "server/net/line_connection.h"

namespace {

// Lines per round: written in one go (about 5 KB, well inside the pair's buffer) and then
// read back one by one, so the write is part of the figure.
constexpr int kLinesPerRound = 64;

void BM_LineConnection_ReadLine(benchmark::State& state) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    LineConnection connection;
    connection.SetHandle(ends[0]);
    const int peer = ends[1];

    const int lineLength = static_cast<int>(state.range(0));
    std::string round;
    for (int i = 0; i < kLinesPerRound; ++i) {
        round += std::string(static_cast<size_t>(lineLength), 'a' + i % 26) + "\r\n";
    }
    char out[1100];
    for (auto _ : state) {
        if (write(peer, round.data(), round.size()) != static_cast<ssize_t>(round.size())) {
            state.SkipWithError("write failed");
            break;
        }
        for (int i = 0; i < kLinesPerRound; ++i) {
            if (connection.ReadLine(out, sizeof out, nullptr, 30) != lineLength) {
                state.SkipWithError("ReadLine gave a wrong length");
                break;
            }
        }
    }
    close(peer);
    state.SetItemsProcessed(state.iterations() * kLinesPerRound);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(round.size()));
}
// A short command line ("RCPT TO:<...>"), a typical 78-character body line, a long one.
BENCHMARK(BM_LineConnection_ReadLine)->Arg(30)->Arg(78)->Arg(998);

// A UDP socket bound to a free port of 127.0.0.1; -1 on failure.
int BindUdp(unsigned short& port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Log per call, with the receiver (the viewer) in three states:
//   0: reading every datagram;  1: bound but never reading (a stalled viewer, its queue
//   full after the first few hundred lines);  2: nothing bound to the port at all.
void BM_SyslogClient_Log(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    unsigned short port = 0;
    const int receiver = BindUdp(port);
    if (receiver < 0) {
        state.SkipWithError("cannot bind a UDP port");
        return;
    }
    std::atomic<bool> stop{false};
    std::atomic<long> received{0};
    std::thread drain;
    if (mode == 0) {
        timeval wait{0, 100000};
        setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        drain = std::thread([&] {
            char buffer[2048];
            while (!stop.load()) {
                if (recv(receiver, buffer, sizeof buffer, 0) > 0) received.fetch_add(1);
            }
        });
    } else if (mode == 2) {
        close(receiver);  // the port is free again: datagrams meet no one
    }

    SyslogClient::SetTargetPort(port);
    SyslogClient client;
    client.SetTag("tolvane");
    const char message[] = "SMTP 127.0.0.1:40000 MAIL FROM:<someone@example.org> SIZE=10240";
    for (auto _ : state) {
        client.Log(message, kSeverityInfo);
    }
    stop.store(true);
    if (drain.joinable()) drain.join();
    if (mode != 2) close(receiver);
    state.SetItemsProcessed(state.iterations());
    if (mode == 0) {
        state.counters["received"] = static_cast<double>(received.load());
    }
}
BENCHMARK(BM_SyslogClient_Log)->ArgName("receiver")->Arg(0)->Arg(1)->Arg(2);

}  // namespace
