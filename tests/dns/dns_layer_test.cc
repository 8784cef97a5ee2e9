// The DNS layer: the answer cache (TTLs, negative answers, its bound), the reading of DNS
// replies (CNAME chains, compression, SOA negative TTLs, names a search domain completed,
// malformed messages), and CaresDnsResolver against a name server on loopback (batches, time
// bound, threads, host names from the hosts file).
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/dns/dns_cache.h"
#include "server/dns/dns_cares.h"
#include "server/dns/dns_fake.h"

namespace {

DnsAnswer Found(uint32_t ttl, const std::string& text) {
    DnsAnswer answer;
    answer.status = DnsAnswer::Status::Found;
    answer.ttl = ttl;
    answer.texts = {text};
    return answer;
}

DnsAnswer Negative(DnsAnswer::Status status, uint32_t ttl) {
    DnsAnswer answer;
    answer.status = status;
    answer.ttl = ttl;
    return answer;
}

TEST(DnsCache, AnswersExpireWithTheirTtl) {
    DnsClock::time_point now{};
    DnsCache cache(100, [&] { return now; });
    const DnsQuery txt{"Example.ORG.", DnsType::Txt};
    cache.Put(txt, Found(60, "v=spf1 -all"));
    DnsAnswer got;
    now += std::chrono::seconds(59);
    // Case and the final dot do not matter; the TTL left is reported.
    ASSERT_TRUE(cache.Get(DnsQuery{"example.org", DnsType::Txt}, got));
    EXPECT_EQ(got.texts, std::vector<std::string>{"v=spf1 -all"});
    EXPECT_EQ(got.ttl, 1u);
    EXPECT_FALSE(cache.Get(DnsQuery{"example.org", DnsType::A}, got));  // other type
    now += std::chrono::seconds(1);
    EXPECT_FALSE(cache.Get(txt, got));
    EXPECT_EQ(cache.Size(), 0u);
}

TEST(DnsCache, NegativeAnswersFollowTheSoaAndAShortBound) {
    DnsClock::time_point now{};
    DnsCache cache(100, [&] { return now; });
    const DnsQuery nx{"gone.example.org", DnsType::A};
    const DnsQuery nodata{"example.org", DnsType::Aaaa};
    const DnsQuery nosoa{"nosoa.example.org", DnsType::Mx};
    const DnsQuery failed{"broken.example.org", DnsType::Txt};
    cache.Put(nx, Negative(DnsAnswer::Status::NoDomain, 86400));  // capped
    cache.Put(nodata, Negative(DnsAnswer::Status::NoRecord, 30));
    cache.Put(nosoa, Negative(DnsAnswer::Status::NoRecord, 0));  // no SOA: not kept
    DnsAnswer failure;
    failure.ttl = 3600;
    cache.Put(failed, failure);  // failures are never kept
    DnsAnswer got;
    EXPECT_FALSE(cache.Get(nosoa, got));
    EXPECT_FALSE(cache.Get(failed, got));
    now += std::chrono::seconds(29);
    ASSERT_TRUE(cache.Get(nodata, got));
    EXPECT_EQ(got.status, DnsAnswer::Status::NoRecord);
    ASSERT_TRUE(cache.Get(nx, got));
    EXPECT_EQ(got.status, DnsAnswer::Status::NoDomain);
    now += std::chrono::seconds(1);
    EXPECT_FALSE(cache.Get(nodata, got));
    now = DnsClock::time_point{} + std::chrono::seconds(DnsCache::kNegativeTtlMax);
    EXPECT_FALSE(cache.Get(nx, got));
}

TEST(DnsCache, BoundedLeastRecentlyUsedFirst) {
    DnsCache cache(2);
    const DnsQuery a{"a.example", DnsType::Txt};
    const DnsQuery b{"b.example", DnsType::Txt};
    const DnsQuery c{"c.example", DnsType::Txt};
    cache.Put(a, Found(600, "a"));
    cache.Put(b, Found(600, "b"));
    DnsAnswer got;
    ASSERT_TRUE(cache.Get(a, got));  // a is now the most recent
    cache.Put(c, Found(600, "c"));
    EXPECT_EQ(cache.Size(), 2u);
    EXPECT_TRUE(cache.Get(a, got));
    EXPECT_FALSE(cache.Get(b, got));
    EXPECT_TRUE(cache.Get(c, got));
}

// A zone where every name has one TXT record of `size` bytes with a TTL of a day, made on
// each look-up (a table of thousands of such records would itself be the memory measured).
class LargeTxtZone : public DnsResolver {
  public:
    explicit LargeTxtZone(std::size_t size) : size_(size) {}
    std::vector<DnsAnswer> LookupAll(const std::vector<DnsQuery>& queries,
                                     DnsClock::time_point) override {
        std::vector<DnsAnswer> answers;
        for (std::size_t i = 0; i < queries.size(); ++i)
            answers.push_back(Found(86400, std::string(size_, 'x')));
        return answers;
    }

  private:
    std::size_t size_;
};

TEST(DnsCache, BoundedInBytesAndLargeAnswersAreNeverKept) {
    DnsCache cache(100, nullptr, 64 * 1024);
    DnsAnswer got;
    // Each 10 KB answer is counted with its share; the budget holds six of them.
    const std::size_t one =
        DnsCache::EntryBytes("16 n0.example", Found(600, std::string(10000, 'x')));
    for (int i = 0; i < 20; ++i) {
        cache.Put({"n" + std::to_string(i) + ".example", DnsType::Txt},
                  Found(600, std::string(10000, 'x')));
        EXPECT_LE(cache.Bytes(), 64u * 1024);
    }
    EXPECT_EQ(cache.Size(), 64u * 1024 / one);
    EXPECT_TRUE(cache.Get({"n19.example", DnsType::Txt}, got));
    EXPECT_FALSE(cache.Get({"n0.example", DnsType::Txt}, got));  // the oldest went first

    // An answer kept again is counted at its new size, not twice.
    cache.Put({"n19.example", DnsType::Txt}, Found(600, "v=spf1 -all"));
    const std::size_t afterSmall = cache.Bytes();
    cache.Put({"n19.example", DnsType::Txt}, Found(600, "v=spf1 -all"));
    EXPECT_EQ(cache.Bytes(), afterSmall);

    // Over the limit of one answer: never kept, however much room there is.
    cache.Clear();
    EXPECT_EQ(cache.Bytes(), 0u);
    DnsAnswer large = Found(600, std::string(DnsCache::kAnswerBytesMax / 2, 'x'));
    large.texts.push_back(std::string(DnsCache::kAnswerBytesMax / 2 + 1, 'y'));
    cache.Put({"large.example", DnsType::Txt}, large);
    EXPECT_FALSE(cache.Get({"large.example", DnsType::Txt}, got));
    EXPECT_EQ(cache.Bytes(), 0u);
}

// Seven fresh names for each of 400 messages, every answer a day's TTL: 60 KB answers are
// refused as failed look-ups and take no room; answers just under the limit of one answer
// fill the shared budget and no more.
TEST(DnsCache, ManyLargeAnswersStayWithinTheDefaultBudget) {
    for (const std::size_t size : {std::size_t{60000}, DnsCache::kAnswerBytesMax}) {
        LargeTxtZone zone(size);
        DnsCache cache;
        CachingDnsResolver dns(zone, cache);
        DnsAnswer last;
        for (int name = 0; name < 400 * 7; ++name) {
            last = dns.Lookup({"n" + std::to_string(name) + ".example", DnsType::Txt});
            ASSERT_LE(cache.Bytes(), DnsCache::kDefaultByteBudget);
        }
        if (size > DnsCache::kAnswerBytesMax) {
            EXPECT_EQ(last.status, DnsAnswer::Status::Failed);
            EXPECT_EQ(last.reason, "answer too large (60000 bytes)");
            EXPECT_EQ(cache.Size(), 0u);
        } else {
            EXPECT_EQ(last.status, DnsAnswer::Status::Found);
            EXPECT_GT(cache.Bytes(), DnsCache::kDefaultByteBudget - 2 * size);
        }
        std::printf("%zu-byte answers: %zu kept, counted as %zu bytes\n", size, cache.Size(),
                    cache.Bytes());
    }
}

TEST(DnsCache, CachingResolverAsksOnlyWhatItLacks) {
    FakeDnsResolver zone;
    zone.AddTxt("example.org", "v=spf1 -all");
    zone.AddA("example.org", "192.0.2.1");
    DnsCache cache;
    CachingDnsResolver dns(zone, cache);
    const auto forever = DnsClock::time_point::max();
    dns.LookupAll({{"example.org", DnsType::Txt}, {"gone.example.org", DnsType::A}}, forever);
    EXPECT_EQ(zone.QueryCount(), 2u);
    const std::vector<DnsAnswer> answers = dns.LookupAll({{"EXAMPLE.org", DnsType::Txt},
                                                          {"example.org", DnsType::A},
                                                          {"gone.example.org", DnsType::A}},
                                                         forever);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].texts, std::vector<std::string>{"v=spf1 -all"});
    EXPECT_EQ(answers[1].addresses.size(), 1u);
    EXPECT_EQ(answers[2].status, DnsAnswer::Status::NoDomain);
    EXPECT_EQ(zone.QueryCount(), 3u);  // only the A of example.org was new
}

// A DNS message written by hand.
struct Message {
    std::vector<unsigned char> bytes;
    void U16(unsigned v) {
        bytes.push_back(static_cast<unsigned char>(v >> 8));
        bytes.push_back(static_cast<unsigned char>(v));
    }
    void U32(uint32_t v) {
        U16(v >> 16);
        U16(v & 0xFFFF);
    }
    void Name(const std::string& dotted) {
        std::size_t start = 0;
        while (start < dotted.size()) {
            std::size_t dot = dotted.find('.', start);
            if (dot == std::string::npos) dot = dotted.size();
            bytes.push_back(static_cast<unsigned char>(dot - start));
            bytes.insert(bytes.end(), dotted.begin() + start, dotted.begin() + dot);
            start = dot + 1;
        }
        bytes.push_back(0);
    }
    void Pointer(unsigned offset) { U16(0xC000 | offset); }
    void Header(unsigned rcode, unsigned an, unsigned ns) {
        U16(0x1234);
        U16(0x8180 | rcode);
        U16(1);
        U16(an);
        U16(ns);
        U16(0);
    }
    void Record(unsigned type, uint32_t ttl, const std::vector<unsigned char>& data) {
        U16(type);
        U16(1);
        U32(ttl);
        U16(static_cast<unsigned>(data.size()));
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
};

std::vector<unsigned char> Soa(uint32_t minimum) {
    Message rdata;
    rdata.Name("ns.example.org");
    rdata.Name("hostmaster.example.org");
    for (uint32_t v : {1u, 7200u, 900u, 1209600u}) rdata.U32(v);
    rdata.U32(minimum);
    return rdata.bytes;
}

TEST(DnsReply, FollowsCnamesWithCompressionAndTakesTheSmallestTtl) {
    Message m;
    m.Header(0, 3, 0);
    m.Name("www.example.org");  // offset 12
    m.U16(1);
    m.U16(1);
    m.Pointer(12);
    Message target;
    target.Name("host.example.org");
    m.Record(5, 300, target.bytes);  // www CNAME host; host's name starts at offset 45
    const unsigned hostName = 12 + 17 + 4 + 2 + 10;
    m.Pointer(hostName);
    m.Record(1, 60, {192, 0, 2, 1});
    m.Name("other.example.org");
    m.Record(1, 5, {198, 51, 100, 1});  // not on the chain: left out
    DnsAnswer answer;
    ASSERT_TRUE(
        ParseDnsReply(m.bytes.data(), m.bytes.size(), {"WWW.example.org.", DnsType::A}, answer));
    EXPECT_EQ(answer.status, DnsAnswer::Status::Found);
    ASSERT_EQ(answer.addresses.size(), 1u);
    EXPECT_EQ(answer.addresses[0], std::string("\xC0\x00\x02\x01", 4));
    EXPECT_EQ(answer.ttl, 60u);
}

TEST(DnsReply, TxtStringsJoinAndNegativeTtlsComeFromTheSoa) {
    Message txt;
    txt.Header(0, 1, 0);
    txt.Name("example.org");
    txt.U16(16);
    txt.U16(1);
    txt.Pointer(12);
    txt.Record(16, 3600, {7, 'v', '=', 's', 'p', 'f', '1', ' ', 4, '-', 'a', 'l', 'l'});
    DnsAnswer answer;
    ASSERT_TRUE(
        ParseDnsReply(txt.bytes.data(), txt.bytes.size(), {"example.org", DnsType::Txt}, answer));
    EXPECT_EQ(answer.texts, std::vector<std::string>{"v=spf1 -all"});

    struct {
        unsigned rcode;
        uint32_t soaTtl, minimum;
        DnsAnswer::Status status;
        uint32_t ttl;
    } cases[] = {
        {3, 900, 120, DnsAnswer::Status::NoDomain, 120},
        {0, 30, 3600, DnsAnswer::Status::NoRecord, 30},
        {2, 30, 30, DnsAnswer::Status::Failed, 0},
    };
    for (const auto& c : cases) {
        Message m;
        m.Header(c.rcode, 0, 1);
        m.Name("gone.example.org");
        m.U16(1);
        m.U16(1);
        m.Name("example.org");
        m.Record(6, c.soaTtl, Soa(c.minimum));
        ASSERT_TRUE(ParseDnsReply(m.bytes.data(), m.bytes.size(), {"gone.example.org", DnsType::A},
                                  answer));
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.ttl, c.ttl);
    }
}

// A host name looked up with the resolver's search domains comes back under its full name:
// its records count, but are not to be kept under the short name asked.
TEST(DnsReply, ANameASearchDomainCompletedIsAnsweredWithoutTtl) {
    Message m;
    m.Header(0, 1, 0);
    m.Name("relay.example.org");
    m.U16(1);
    m.U16(1);
    m.Pointer(12);
    m.Record(1, 600, {192, 0, 2, 25});
    DnsAnswer answer;
    ASSERT_TRUE(ParseDnsReply(m.bytes.data(), m.bytes.size(), {"relay", DnsType::A}, answer));
    EXPECT_EQ(answer.status, DnsAnswer::Status::Found);
    EXPECT_EQ(answer.addresses, std::vector<std::string>{std::string("\xC0\x00\x02\x19", 4)});
    EXPECT_EQ(answer.ttl, 0u);
    ASSERT_TRUE(
        ParseDnsReply(m.bytes.data(), m.bytes.size(), {"Relay.Example.org", DnsType::A}, answer));
    EXPECT_EQ(answer.ttl, 600u);
}

TEST(DnsReply, MalformedMessagesAreRefused) {
    Message loop;
    loop.Header(0, 1, 0);
    loop.Name("example.org");
    loop.U16(1);
    loop.U16(1);
    loop.Pointer(static_cast<unsigned>(loop.bytes.size()));  // points at itself
    loop.Record(1, 60, {192, 0, 2, 1});
    Message shortA;
    shortA.Header(0, 1, 0);
    shortA.Name("example.org");
    shortA.U16(1);
    shortA.U16(1);
    shortA.Pointer(12);
    shortA.Record(1, 60, {192, 0, 2});
    Message cut = shortA;
    cut.bytes.resize(12 + 13 + 4 + 2 + 8);  // inside the answer's fixed part
    DnsAnswer answer;
    for (const Message* m : {&loop, &cut, &shortA}) {
        EXPECT_FALSE(
            ParseDnsReply(m->bytes.data(), m->bytes.size(), {"example.org", DnsType::A}, answer));
    }
    EXPECT_FALSE(ParseDnsReply(loop.bytes.data(), 5, {"example.org", DnsType::A}, answer));
}

// A name server on loopback: every TXT question gets "text for NAME" (TTL 60), except names
// beginning with "silent", which get no answer at all.
class LoopbackNameServer {
  public:
    LoopbackNameServer() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~LoopbackNameServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    void Serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            unsigned char query[512];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = recvfrom(fd_, query, sizeof query, 0,
                                       reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 17) continue;
            std::size_t at = 12;
            std::string name;
            while (at < static_cast<std::size_t>(n) && query[at] != 0) {
                if (!name.empty()) name += '.';
                name.append(reinterpret_cast<char*>(query + at + 1), query[at]);
                at += query[at] + 1;
            }
            const std::size_t questionEnd = at + 5;
            if (questionEnd > static_cast<std::size_t>(n) || name.rfind("silent", 0) == 0) continue;
            Message reply;
            reply.bytes.assign(query, query + 2);
            reply.U16(0x8180);
            reply.U16(1);
            reply.U16(1);
            reply.U16(0);
            reply.U16(0);
            reply.bytes.insert(reply.bytes.end(), query + 12, query + questionEnd);
            reply.Pointer(12);
            const std::string text = "text for " + name;
            std::vector<unsigned char> rdata{static_cast<unsigned char>(text.size())};
            rdata.insert(rdata.end(), text.begin(), text.end());
            reply.Record(16, 60, rdata);
            sendto(fd_, reply.bytes.data(), reply.bytes.size(), 0,
                   reinterpret_cast<sockaddr*>(&from), fromLength);
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(CaresDnsResolver, BatchesAnswerTogetherAndTheSilentOneEndsInTime) {
    LoopbackNameServer server;
    CaresDnsResolver resolver;
    std::string error;
    ASSERT_TRUE(resolver.Init(server.Address(), 2, error)) << error;
    const auto start = DnsClock::now();
    const std::vector<DnsAnswer> answers = resolver.LookupAll({{"a.example.org", DnsType::Txt},
                                                               {"silent.example.org", DnsType::Txt},
                                                               {"b.example.org", DnsType::Txt}},
                                                              DnsClock::time_point::max());
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].texts, std::vector<std::string>{"text for a.example.org"});
    EXPECT_EQ(answers[0].ttl, 60u);
    EXPECT_EQ(answers[1].status, DnsAnswer::Status::Failed);
    EXPECT_TRUE(answers[1].timedOut);
    EXPECT_FALSE(answers[0].timedOut);
    EXPECT_EQ(answers[2].texts, std::vector<std::string>{"text for b.example.org"});
    EXPECT_LT(DnsClock::now() - start, std::chrono::seconds(60));

    // The caller's deadline ends a look-up before the resolver's own bound.
    const DnsAnswer late = resolver.Lookup({"silent.example.org", DnsType::Txt},
                                           DnsClock::now() + std::chrono::milliseconds(100));
    EXPECT_EQ(late.status, DnsAnswer::Status::Failed);
}

double ThreadCpuSeconds() {
    timespec used{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// A name server that never answers: the wait for it sleeps in the kernel. A loop that polled
// without sleeping would burn about as much CPU as the seconds the look-up lasts.
TEST(CaresDnsResolver, WaitingForASilentServerCostsNoCpu) {
    LoopbackNameServer server;
    CaresDnsResolver resolver;
    std::string error;
    // 4 s: each try then lasts longer than a second (c-ares doubles it on each resend).
    ASSERT_TRUE(resolver.Init(server.Address(), 4, error)) << error;
    const double before = ThreadCpuSeconds();
    const DnsAnswer answer = resolver.Lookup({"silent.example.org", DnsType::Txt});
    const double used = ThreadCpuSeconds() - before;
    EXPECT_EQ(answer.status, DnsAnswer::Status::Failed);
    EXPECT_LT(used, 0.2);
    std::printf("CPU of one 4 s wait on a silent name server: %.4f s\n", used);
}

TEST(CaresDnsResolver, ThreadsLookUpAtTheSameTime) {
    LoopbackNameServer server;
    CaresDnsResolver resolver;
    std::string error;
    ASSERT_TRUE(resolver.Init(server.Address(), 10, error)) << error;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const std::string name =
                    "n" + std::to_string(t) + "-" + std::to_string(i) + ".example";
                const DnsAnswer answer = resolver.Lookup({name, DnsType::Txt});
                if (answer.texts != std::vector<std::string>{"text for " + name}) ++wrong;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The look-ups of the hosts mail goes to read the hosts file first, as the system's do; those
// of mail authentication ask DNS alone (the loopback server has no A record for any name).
TEST(CaresDnsResolver, HostNamesComeFromTheHostsFileFirst) {
    LoopbackNameServer server;
    CaresDnsResolver hosts;
    CaresDnsResolver records;
    std::string error;
    ASSERT_TRUE(hosts.Init(server.Address(), 5, error, CaresLookups::HostNames)) << error;
    ASSERT_TRUE(records.Init(server.Address(), 5, error)) << error;
    const DnsAnswer fromFile = hosts.Lookup({"localhost", DnsType::A});
    ASSERT_EQ(fromFile.status, DnsAnswer::Status::Found) << fromFile.reason;
    EXPECT_EQ(fromFile.addresses, std::vector<std::string>{std::string("\x7F\x00\x00\x01", 4)});
    EXPECT_EQ(fromFile.ttl, 0u);  // never kept: the file may change
    EXPECT_EQ(records.Lookup({"localhost", DnsType::A}).status, DnsAnswer::Status::NoRecord);
    // A name the file lacks goes to DNS; other types are never read from the file.
    EXPECT_EQ(hosts.Lookup({"absent.example.org", DnsType::A}).status, DnsAnswer::Status::NoRecord);
    EXPECT_EQ(hosts.Lookup({"localhost", DnsType::Txt}).texts,
              std::vector<std::string>{"text for localhost"});
}

TEST(CaresDnsResolver, UnusableServerIsNamed) {
    CaresDnsResolver resolver;
    std::string error;
    EXPECT_FALSE(resolver.Init("not an address", 1, error));
    EXPECT_FALSE(error.empty());
    const DnsAnswer answer = CaresDnsResolver().Lookup({"example.org", DnsType::A});
    EXPECT_EQ(answer.status, DnsAnswer::Status::Failed);
}

}  // namespace
