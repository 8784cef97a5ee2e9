#include "server/mailauth/dns_txt.h"

#include <algorithm>
#include <chrono>

#include <ares.h>
#include <arpa/nameser.h>
#include <poll.h>

namespace {

using Clock = std::chrono::steady_clock;

struct TxtReply {
    bool done = false;
    int status = ARES_ETIMEOUT;
    std::vector<std::string> texts;
};

void OnTxt(void* arg, int status, int /*timeouts*/, unsigned char* answer, int length) {
    auto* reply = static_cast<TxtReply*>(arg);
    reply->done = true;
    reply->status = status;
    if (status != ARES_SUCCESS) return;
    ares_txt_ext* records = nullptr;
    reply->status = ares_parse_txt_reply_ext(answer, length, &records);
    for (ares_txt_ext* r = records; r != nullptr; r = r->next) {
        // A record of several character-strings is one text: its strings joined as they are.
        if (r->record_start || reply->texts.empty()) reply->texts.emplace_back();
        reply->texts.back().append(reinterpret_cast<const char*>(r->txt), r->length);
    }
    if (records != nullptr) ares_free_data(records);
}

// Runs the channel's queries until none is left or `deadline` has passed (the rest is then
// cancelled, ending with ARES_ECANCELLED).
void Wait(ares_channeldata* channel, Clock::time_point deadline) {
    for (;;) {
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        const int mask = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
        pollfd fds[ARES_GETSOCK_MAXNUM];
        nfds_t count = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
            if (events == 0) continue;
            fds[count].fd = sockets[i];
            fds[count].events = events;
            fds[count].revents = 0;
            ++count;
        }
        if (count == 0) return;
        const auto now = Clock::now();
        if (now >= deadline) {
            ares_cancel(channel);
            return;
        }
        timeval most{1, 0};
        timeval wait{};
        ares_timeout(channel, &most, &wait);
        int waitMs = static_cast<int>(wait.tv_sec * 1000 + wait.tv_usec / 1000);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        if (waitMs > left) waitMs = static_cast<int>(left);
        if (poll(fds, count, waitMs) <= 0) {
            ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
            continue;
        }
        for (nfds_t i = 0; i < count; ++i) {
            const bool readable = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
            const bool writable = fds[i].revents & POLLOUT;
            ares_process_fd(channel, readable ? fds[i].fd : ARES_SOCKET_BAD,
                            writable ? fds[i].fd : ARES_SOCKET_BAD);
        }
    }
}

}  // namespace

DnsTxtResolver::DnsTxtResolver() = default;

DnsTxtResolver::~DnsTxtResolver() {
    if (channel_ != nullptr) ares_destroy(channel_);
    if (libraryReady_) ares_library_cleanup();
}

bool DnsTxtResolver::Init(const std::string& server, uint32_t timeoutSeconds, std::string& error) {
    timeoutSeconds_ = timeoutSeconds == 0 ? 1 : timeoutSeconds;
    int status = ares_library_init(ARES_LIB_INIT_ALL);
    if (status != ARES_SUCCESS) {
        error = std::string("DNS library start failed: ") + ares_strerror(status);
        return false;
    }
    libraryReady_ = true;
    ares_options options{};
    // Three tries per server, each a third of the whole time-out (at most 5 s).
    const uint32_t tryMs = std::min<uint32_t>(timeoutSeconds_ * 1000 / 3 + 1, 5000);
    options.timeout = static_cast<int>(tryMs);
    options.tries = 3;
    // DNS only: a TXT record is never in the hosts file.
    options.lookups = const_cast<char*>("b");
    status = ares_init_options(&channel_, &options,
                               ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS);
    if (status != ARES_SUCCESS) {
        channel_ = nullptr;
        error = std::string("DNS resolver start failed: ") + ares_strerror(status);
        return false;
    }
    if (!server.empty()) {
        status = ares_set_servers_ports_csv(channel_, server.c_str());
        if (status != ARES_SUCCESS) {
            error = "DNS server " + server + " not usable: " + ares_strerror(status);
            return false;
        }
    }
    return true;
}

TxtAnswer DnsTxtResolver::Lookup(const std::string& name) {
    TxtAnswer answer;
    if (channel_ == nullptr) {
        answer.reason = "DNS resolver not started";
        return answer;
    }
    TxtReply reply;
    ares_query(channel_, name.c_str(), ns_c_in, ns_t_txt, OnTxt, &reply);
    Wait(channel_, Clock::now() + std::chrono::seconds(timeoutSeconds_));
    if (!reply.done) reply.status = ARES_ETIMEOUT;
    switch (reply.status) {
        case ARES_SUCCESS:
            answer.texts = std::move(reply.texts);
            answer.status =
                answer.texts.empty() ? TxtAnswer::Status::NoRecord : TxtAnswer::Status::Found;
            break;
        case ARES_ENODATA:
        case ARES_ENOTFOUND:
            answer.status = TxtAnswer::Status::NoRecord;
            break;
        case ARES_ECANCELLED:
        case ARES_ETIMEOUT:
            answer.reason = "no answer within " + std::to_string(timeoutSeconds_) + " s";
            break;
        default:
            answer.reason = ares_strerror(reply.status);
            break;
    }
    return answer;
}
