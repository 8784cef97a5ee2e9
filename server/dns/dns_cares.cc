#include "server/dns/dns_cares.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>

#include <ares.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <poll.h>

namespace {

// Channels kept for reuse; more may exist while many threads look up at once.
constexpr std::size_t kIdleChannelsMax = 8;

uint16_t U16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t U32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// A (possibly compressed) name at `pos`, as dotted text in lower case; `pos` moves past it.
bool ReadName(const unsigned char* msg, std::size_t length, std::size_t& pos, std::string& out) {
    out.clear();
    std::size_t at = pos;
    bool jumped = false;
    int jumps = 0;
    for (;;) {
        if (at >= length) return false;
        const unsigned char label = msg[at];
        if ((label & 0xC0) == 0xC0) {
            if (at + 1 >= length || ++jumps > 64) return false;
            if (!jumped) pos = at + 2;
            jumped = true;
            at = static_cast<std::size_t>(label & 0x3F) << 8 | msg[at + 1];
            continue;
        }
        if ((label & 0xC0) != 0) return false;
        ++at;
        if (label == 0) break;
        if (at + label > length) return false;
        if (!out.empty()) out += '.';
        out.append(reinterpret_cast<const char*>(msg + at), label);
        if (out.size() > 255) return false;
        at += label;
    }
    if (!jumped) pos = at;
    out = DnsCanonicalName(out);
    return true;
}

struct Record {
    std::string owner;
    uint16_t type = 0;
    uint32_t ttl = 0;
    std::size_t data = 0;  // offset of the RDATA
    uint16_t dataLength = 0;
};

bool ReadRecords(const unsigned char* msg, std::size_t length, std::size_t& pos, unsigned count,
                 std::vector<Record>& out) {
    for (unsigned i = 0; i < count; ++i) {
        Record record;
        if (!ReadName(msg, length, pos, record.owner)) return false;
        if (pos + 10 > length) return false;
        record.type = U16(msg + pos);
        // TTLs with the top bit set count as 0 (RFC 2181 8).
        record.ttl = U32(msg + pos + 4) & 0x80000000u ? 0 : U32(msg + pos + 4);
        record.dataLength = U16(msg + pos + 8);
        pos += 10;
        record.data = pos;
        if (pos + record.dataLength > length) return false;
        pos += record.dataLength;
        out.push_back(std::move(record));
    }
    return true;
}

struct PendingReply {
    bool done = false;
    int status = ARES_ETIMEOUT;
    std::vector<unsigned char> message;
};

void OnReply(void* arg, int status, int /*timeouts*/, unsigned char* message, int length) {
    auto* reply = static_cast<PendingReply*>(arg);
    reply->done = true;
    reply->status = status;
    if (message != nullptr && length > 0) reply->message.assign(message, message + length);
}

bool LibraryReady(std::string& error) {
    static std::once_flag once;
    static int status = ARES_SUCCESS;
    // Never cleaned up: the library stays for the life of the process.
    std::call_once(once, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
    if (status != ARES_SUCCESS) {
        error = std::string("DNS library start failed: ") + ares_strerror(status);
        return false;
    }
    return true;
}

// The addresses of `family` the hosts file gives `name`; false when it names none.
bool HostsFileAddresses(ares_channeldata* channel, const std::string& name, int family,
                        std::vector<std::string>& addresses) {
    hostent* host = nullptr;
    if (ares_gethostbyname_file(channel, name.c_str(), family, &host) != ARES_SUCCESS ||
        host == nullptr) {
        return false;
    }
    const std::size_t size = family == AF_INET ? 4 : 16;
    for (char** address = host->h_addr_list; address != nullptr && *address != nullptr; ++address) {
        if (host->h_addrtype == family && static_cast<std::size_t>(host->h_length) == size) {
            addresses.emplace_back(*address, size);
        }
    }
    ares_free_hostent(host);
    return true;
}

// A or AAAA of `query` from the hosts file; false when the file names the host for neither
// family (as the system's look-up, a name found there is not asked of DNS at all).
bool FromHostsFile(ares_channeldata* channel, const DnsQuery& query, DnsAnswer& answer) {
    std::vector<std::string> four;
    std::vector<std::string> six;
    // Both families are read whatever the first finds.
    const bool foundFour = HostsFileAddresses(channel, query.name, AF_INET, four);
    const bool foundSix = HostsFileAddresses(channel, query.name, AF_INET6, six);
    if (!foundFour && !foundSix) return false;
    answer = DnsAnswer();
    answer.addresses = query.type == DnsType::A ? std::move(four) : std::move(six);
    answer.status =
        answer.addresses.empty() ? DnsAnswer::Status::NoRecord : DnsAnswer::Status::Found;
    return true;
}

// Runs the queries on `channel` until none is left or `deadline` has passed (the rest is then
// cancelled, ending with ARES_ECANCELLED). The thread sleeps in poll() on the channel's
// sockets until one is ready or the library's next resend or time-out is due, so waiting on a
// silent name server costs no CPU.
void RunAresQueries(ares_channeldata* channel, DnsClock::time_point deadline) {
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
        if (count == 0) return;  // no query left
        const auto now = DnsClock::now();
        if (now >= deadline) {
            ares_cancel(channel);
            return;
        }
        // Sleep until a socket is ready, the library's next resend or time-out, or the
        // deadline, whichever comes first. ares_timeout fills `next` only when a time-out
        // comes before `most`, and returns the one that applies: use what it returns.
        const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - now).count();
        timeval most{};
        most.tv_sec = static_cast<time_t>(std::min<long long>(left / 1000000, 3600));
        most.tv_usec = static_cast<suseconds_t>(left % 1000000);
        timeval next{};
        const timeval* wait = ares_timeout(channel, &most, &next);
        // Rounded up: a wake-up a fraction of a millisecond early would only spin.
        const long long waitMs = wait->tv_sec * 1000LL + (wait->tv_usec + 999) / 1000;
        const int ready = poll(fds, count, static_cast<int>(std::min<long long>(waitMs, INT_MAX)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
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

bool ParseDnsReply(const unsigned char* msg, std::size_t length, const DnsQuery& query,
                   DnsAnswer& answer) {
    answer = DnsAnswer();
    if (length < 12) return false;
    const unsigned rcode = msg[3] & 0x0F;
    std::size_t pos = 12;
    const std::string asked = DnsCanonicalName(query.name);
    std::string questioned;
    for (unsigned i = 0, n = U16(msg + 4); i < n; ++i) {
        std::string name;
        if (!ReadName(msg, length, pos, name) || pos + 4 > length) return false;
        if (i == 0) questioned = name;
        pos += 4;
    }
    // A search domain may have completed the name: its records are at the name asked.
    if (questioned.empty()) questioned = asked;
    std::vector<Record> answers;
    std::vector<Record> authority;
    if (!ReadRecords(msg, length, pos, U16(msg + 6), answers)) return false;
    // The authority section is read only for the SOA; a cut one leaves no negative TTL.
    if (!ReadRecords(msg, length, pos, U16(msg + 8), authority)) authority.clear();

    if (rcode != ns_r_noerror && rcode != ns_r_nxdomain) {
        answer.reason = rcode == ns_r_servfail  ? "server failure"
                        : rcode == ns_r_refused ? "query refused"
                                                : "server answered code " + std::to_string(rcode);
        return true;
    }
    uint32_t ttl = UINT32_MAX;
    std::string current = questioned;
    const uint16_t wanted = static_cast<uint16_t>(query.type);
    for (int hops = 0; hops < 16; ++hops) {
        bool matched = false;
        std::string next;
        for (const Record& record : answers) {
            if (record.owner != current) continue;
            const unsigned char* data = msg + record.data;
            if (record.type == ns_t_cname) {
                std::size_t at = record.data;
                if (!ReadName(msg, record.data + record.dataLength, at, next)) return false;
                ttl = std::min(ttl, record.ttl);
                continue;
            }
            if (record.type != wanted) continue;
            matched = true;
            ttl = std::min(ttl, record.ttl);
            switch (query.type) {
                case DnsType::A:
                case DnsType::Aaaa: {
                    const std::size_t size = query.type == DnsType::A ? 4 : 16;
                    if (record.dataLength != size) return false;
                    answer.addresses.emplace_back(reinterpret_cast<const char*>(data), size);
                    break;
                }
                case DnsType::Txt: {
                    std::string text;
                    std::size_t at = 0;
                    while (at < record.dataLength) {
                        const std::size_t piece = data[at];
                        if (at + 1 + piece > record.dataLength) return false;
                        text.append(reinterpret_cast<const char*>(data + at + 1), piece);
                        at += 1 + piece;
                    }
                    answer.texts.push_back(std::move(text));
                    break;
                }
                case DnsType::Mx: {
                    if (record.dataLength < 3) return false;
                    std::size_t at = record.data + 2;
                    MxHost host;
                    host.preference = U16(data);
                    if (!ReadName(msg, record.data + record.dataLength, at, host.host))
                        return false;
                    answer.mx.push_back(std::move(host));
                    break;
                }
                case DnsType::Ptr: {
                    std::size_t at = record.data;
                    std::string name;
                    if (!ReadName(msg, record.data + record.dataLength, at, name)) return false;
                    answer.names.push_back(std::move(name));
                    break;
                }
            }
        }
        if (matched || next.empty() || next == current) break;
        current = next;
    }
    if (!answer.addresses.empty() || !answer.texts.empty() || !answer.mx.empty() ||
        !answer.names.empty()) {
        answer.status = DnsAnswer::Status::Found;
        answer.ttl = questioned == asked ? ttl : 0;
        return true;
    }
    answer.status =
        rcode == ns_r_nxdomain ? DnsAnswer::Status::NoDomain : DnsAnswer::Status::NoRecord;
    // RFC 2308 5: the negative TTL is the smaller of the SOA's own TTL and its MINIMUM.
    answer.ttl = 0;
    for (const Record& record : authority) {
        if (record.type != ns_t_soa) continue;
        std::size_t at = record.data;
        const std::size_t end = record.data + record.dataLength;
        std::string mname;
        std::string rname;
        if (!ReadName(msg, end, at, mname) || !ReadName(msg, end, at, rname) || at + 20 > end)
            break;
        answer.ttl = questioned == asked ? std::min(record.ttl, U32(msg + at + 16)) : 0;
        break;
    }
    return true;
}

CaresDnsResolver::CaresDnsResolver() = default;

CaresDnsResolver::~CaresDnsResolver() {
    for (ares_channeldata* channel : idle_) ares_destroy(channel);
}

bool CaresDnsResolver::Init(const std::string& server, uint32_t timeoutSeconds, std::string& error,
                            CaresLookups lookups) {
    server_ = server;
    lookups_ = lookups;
    timeoutSeconds_ = timeoutSeconds == 0 ? 1 : timeoutSeconds;
    if (!LibraryReady(error)) return false;
    // One channel now, so a bad server is named here rather than at the first look-up.
    ares_channeldata* channel = MakeChannel(error);
    if (channel == nullptr) return false;
    ready_ = true;
    GiveBack(channel);
    return true;
}

ares_channeldata* CaresDnsResolver::MakeChannel(std::string& error) {
    ares_options options{};
    // Three tries per server, each a third of the whole time-out (at most 5 s).
    const uint32_t tryMs = std::min<uint32_t>(timeoutSeconds_ * 1000 / 3 + 1, 5000);
    options.timeout = static_cast<int>(tryMs);
    options.tries = 3;
    // DNS only: none of these records is in the hosts file.
    options.lookups = const_cast<char*>("b");
    ares_channeldata* channel = nullptr;
    int status = ares_init_options(&channel, &options,
                                   ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS);
    if (status != ARES_SUCCESS) {
        error = std::string("DNS resolver start failed: ") + ares_strerror(status);
        return nullptr;
    }
    if (!server_.empty()) {
        status = ares_set_servers_ports_csv(channel, server_.c_str());
        if (status != ARES_SUCCESS) {
            error = "DNS server " + server_ + " not usable: " + ares_strerror(status);
            ares_destroy(channel);
            return nullptr;
        }
    }
    return channel;
}

ares_channeldata* CaresDnsResolver::TakeChannel(std::string& error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ready_) {
            error = "DNS resolver not started";
            return nullptr;
        }
        if (!idle_.empty()) {
            ares_channeldata* channel = idle_.back();
            idle_.pop_back();
            return channel;
        }
    }
    return MakeChannel(error);
}

void CaresDnsResolver::GiveBack(ares_channeldata* channel) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (idle_.size() < kIdleChannelsMax) {
            idle_.push_back(channel);
            return;
        }
    }
    ares_destroy(channel);
}

std::vector<DnsAnswer> CaresDnsResolver::LookupAll(const std::vector<DnsQuery>& queries,
                                                   DnsClock::time_point deadline) {
    std::vector<DnsAnswer> answers(queries.size());
    if (queries.empty()) return answers;
    std::string error;
    ares_channeldata* channel = TakeChannel(error);
    if (channel == nullptr) {
        for (DnsAnswer& answer : answers) answer.reason = error;
        return answers;
    }
    // The replies are filled by the callbacks, which all run inside RunAresQueries (or
    // ares_cancel).
    std::vector<PendingReply> replies(queries.size());
    std::vector<bool> fromFile(queries.size(), false);
    for (std::size_t i = 0; i < queries.size(); ++i) {
        const DnsQuery& query = queries[i];
        const int type = static_cast<int>(query.type);
        if (lookups_ == CaresLookups::HostNames &&
            (query.type == DnsType::A || query.type == DnsType::Aaaa)) {
            fromFile[i] = FromHostsFile(channel, query, answers[i]);
            if (!fromFile[i]) {
                ares_search(channel, query.name.c_str(), ns_c_in, type, OnReply, &replies[i]);
            }
            continue;
        }
        ares_query(channel, query.name.c_str(), ns_c_in, type, OnReply, &replies[i]);
    }
    const auto own = DnsClock::now() + std::chrono::seconds(timeoutSeconds_);
    RunAresQueries(channel, std::min(own, deadline));
    ares_cancel(channel);  // nothing is left in flight when the channel goes back
    GiveBack(channel);

    for (std::size_t i = 0; i < queries.size(); ++i) {
        if (fromFile[i]) continue;
        PendingReply& reply = replies[i];
        DnsAnswer& answer = answers[i];
        if (!reply.done || reply.status == ARES_ECANCELLED || reply.status == ARES_ETIMEOUT) {
            answer.reason = "no answer in time";
            answer.timedOut = true;
            continue;
        }
        if (!reply.message.empty()) {
            if (!ParseDnsReply(reply.message.data(), reply.message.size(), queries[i], answer)) {
                answer = DnsAnswer();
                answer.reason = "malformed answer";
            }
            continue;
        }
        switch (reply.status) {
            case ARES_ENOTFOUND:
                answer.status = DnsAnswer::Status::NoDomain;
                break;
            case ARES_ENODATA:
                answer.status = DnsAnswer::Status::NoRecord;
                break;
            default:
                answer.reason = ares_strerror(reply.status);
                break;
        }
    }
    return answers;
}
