// The listener and its worker pool, in process: free ports, the log captured from
// ServerLog() on a UDP receiver, and test sessions that greet with their slot number.
#include "server/core/listener.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/socket_base.h"

#include "server/net/line_connection.h"
#include "server/net/worker_slot.h"
#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"

#include "fixtures/changed_setting.h"
#include "fixtures/device_root_fixture.h"
#include "fixtures/reserved_port.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Slots in the order the listener made them (slot order), for the sessions below.
std::mutex g_slotsLock;
std::vector<WorkerSlot*> g_slots;
std::atomic<bool> g_releaseStubborn{false};

int SlotNumber(WorkerSlot* slot) {
    std::lock_guard<std::mutex> hold(g_slotsLock);
    for (size_t i = 0; i < g_slots.size(); ++i) {
        if (g_slots[i] == slot) return static_cast<int>(i) + 1;
    }
    return 0;
}

// Greets with "worker N", waits for one line (or the stop flag) and hangs up.
class NumberedSession : public LineConnection {
  public:
    explicit NumberedSession(WorkerSlot* slot) : LineConnection(1024, slot) {}
    int Run() override {
        std::string greeting = "worker " + std::to_string(SlotNumber(Slot())) + "\r\n";
        Send(greeting.c_str());
        char line[100];
        ReadLine(line, 98, Slot(), 30);
        Close();
        return 1;
    }
};

// As NumberedSession, but says its conversation is over before its last reply ("bye") and
// then takes its time to tidy up, as a session that removes files at the end would.
class SlowTidySession : public LineConnection {
  public:
    explicit SlowTidySession(WorkerSlot* slot) : LineConnection(1024, slot) {}
    int Run() override {
        std::string greeting = "worker " + std::to_string(SlotNumber(Slot())) + "\r\n";
        Send(greeting.c_str());
        char line[100];
        if (ReadLine(line, 98, Slot(), 30) >= 0) {
            ConversationEnding();
            Send("bye\r\n");
        }
        std::this_thread::sleep_for(milliseconds(300));
        Close();
        return 1;
    }
};

// Ignores the stop flag until the test lets it go: a worker that does not end in time.
class StubbornSession : public LineConnection {
  public:
    explicit StubbornSession(WorkerSlot* slot) : LineConnection(1024, slot) {}
    int Run() override {
        Send("busy\r\n");
        while (!g_releaseStubborn.load()) std::this_thread::sleep_for(milliseconds(20));
        Close();
        return 1;
    }
};

template <class Session>
std::unique_ptr<LineConnection> MakeTestSession(uint16_t, WorkerSlot* slot) {
    {
        std::lock_guard<std::mutex> hold(g_slotsLock);
        g_slots.push_back(slot);
    }
    return std::unique_ptr<LineConnection>(new Session(slot));
}

// The listener binds the number itself, later: a reserved one, so no parallel test takes it.
unsigned short FreePort() { return test_ports::ReservedPort(); }

// A plain client socket; Greeting reads up to the first CR LF.
class Client {
  public:
    // Connects from `source` (any 127.x.y.z is this machine).
    explicit Client(unsigned short port, const char* source = "127.0.0.1") {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval wait{15, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source, &from.sin_addr);
        bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
    }
    ~Client() { Close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Connected() const { return connected_; }
    void Close() {
        if (fd_ != -1) close(fd_);
        fd_ = -1;
    }
    void SendLine(const char* text) {
        std::string line = std::string(text) + "\r\n";
        ASSERT_EQ(send(fd_, line.data(), line.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(line.size()));
    }
    // The first line from the server; "<closed>" when it hangs up without a byte;
    // "<silent>" when nothing comes within the wait.
    std::string Greeting() {
        std::string text;
        char c;
        for (;;) {
            ssize_t got = recv(fd_, &c, 1, 0);
            if (got == 0) return text.empty() ? "<closed>" : text;
            if (got < 0) return text.empty() ? "<silent>" : text;
            if (c == '\n' && !text.empty() && text.back() == '\r') {
                text.pop_back();
                return text;
            }
            text += c;
        }
    }
    // True when the server has closed the connection (end of stream within the wait).
    bool SeesClose() {
        char c;
        return recv(fd_, &c, 1, 0) == 0;
    }
    // True when nothing at all arrives within `ms` and the connection stays open.
    bool StaysSilent(int ms) {
        pollfd entry{fd_, POLLIN, 0};
        return poll(&entry, 1, ms) == 0;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

int ThreadCount() {
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(tasks);
    return count;
}

// Polls until worker `number` (1-based) is idle again.
bool WaitIdle(int number) {
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> hold(g_slotsLock);
            if (static_cast<int>(g_slots.size()) >= number &&
                g_slots[static_cast<size_t>(number - 1)]->idle.load() == 1) {
                return true;
            }
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
}

class ListenerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::lock_guard<std::mutex> hold(g_slotsLock);
        g_slots.clear();
        g_releaseStubborn = false;
        control_.makeSession = &MakeTestSession<NumberedSession>;
        ServerLog().Retarget();  // to log_
        // The pool tests connect from one address; the per-client limit has its own test.
        SetSetting("MAXCLIENTCONNECTIONS", "0");
    }
    void TearDown() override {
        StopListener(control_);
        SetSetting("MAXCLIENTCONNECTIONS", "auto");
    }

    // Starts an SMTP listener with `workers` workers on a free port; true once it listens.
    bool Start(int workers) {
        port_ = FreePort();
        if (StartListenerOn(control_, kServiceSmtp, port_, workers) != 1) return false;
        return log_.WaitFor("SMTP Listen started.");
    }

    LogCapture log_;
    ListenerControl control_;
    unsigned short port_ = 0;
};

TEST_F(ListenerTest, FiveClientsAtOnceWithFourWorkers) {
    ASSERT_TRUE(Start(4));
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(std::make_unique<Client>(port_));
        ASSERT_TRUE(clients.back()->Connected());
    }
    // Connections are accepted in arrival order, each for the first idle worker.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(clients[i]->Greeting(), "worker " + std::to_string(i + 1));
    EXPECT_EQ(clients[4]->Greeting(), "421 localhost Service busy, try again later.");
    EXPECT_TRUE(clients[4]->SeesClose()) << "the fifth is closed after the busy reply";
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(clients[i]->StaysSilent(200)) << "kept " << i + 1;
    EXPECT_TRUE(log_.WaitFor("SMTP service busy: connection from 127.0.0.1 turned away."));
    EXPECT_EQ(log_.Count("Accept failed."), 0);
}

TEST_F(ListenerTest, OneAddressGetsItsShareOfTheWorkersAndOthersTheRest) {
    SetSetting("MAXCLIENTCONNECTIONS", "auto");  // 8 workers: 2 per address
    ASSERT_TRUE(Start(8));
    Client a(port_), b(port_), third(port_);
    EXPECT_EQ(a.Greeting(), "worker 1");
    EXPECT_EQ(b.Greeting(), "worker 2");
    EXPECT_EQ(third.Greeting(), "421 localhost Service busy, try again later.");
    EXPECT_TRUE(third.SeesClose());
    EXPECT_TRUE(log_.WaitFor("SMTP service busy: connection from 127.0.0.1 turned away."));
    Client other(port_, "127.0.0.2");
    EXPECT_EQ(other.Greeting(), "worker 3");
    // A connection that ends gives its address room again.
    a.SendLine("bye");
    ASSERT_TRUE(WaitIdle(1));
    Client again(port_);
    EXPECT_EQ(again.Greeting(), "worker 1");
}

TEST(ClientConnectionLimitTest, NumberAsGivenElseAQuarterOfThePoolFromTwoToTen) {
    constexpr std::optional<uint32_t> kAuto;
    struct Row {
        std::optional<uint32_t> setting;
        int workers;
        int want;
    } const rows[] = {
        {kAuto, 16, 4},
        {kAuto, 4, 2},
        {kAuto, 1, 2},
        {kAuto, 40, 10},
        {kAuto, 9, 2},
        {3, 16, 3},
        {0, 16, 0},
        {1, 4, 1},
        {12, 4, 12},
        {kAuto, 50, 10},
        {kAuto, 200, 10},
        {40, 200, 40},
        {0xFFFFFFFFu, 4, INT32_MAX},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ClientConnectionLimit(row.setting, row.workers), row.want)
            << (row.setting ? std::to_string(*row.setting) : "auto") << " " << row.workers;
    }
}

TEST_F(ListenerTest, WorkerFinishingItsConversationTakesTheNextClient) {
    control_.makeSession = &MakeTestSession<SlowTidySession>;
    ASSERT_TRUE(Start(1));
    Client first(port_);
    ASSERT_EQ(first.Greeting(), "worker 1");
    first.SendLine("QUIT");
    ASSERT_EQ(first.Greeting(), "bye");
    // The worker is still tidying up: the next client waits for it instead of being
    // turned away, and one more beyond it is told the service is busy.
    Client second(port_);
    Client third(port_);
    EXPECT_EQ(second.Greeting(), "worker 1");
    EXPECT_EQ(third.Greeting(), "421 localhost Service busy, try again later.");
    second.SendLine("QUIT");
    EXPECT_EQ(second.Greeting(), "bye");
}

TEST_F(ListenerTest, NewClientGoesToTheLowestNumberedIdleWorker) {
    ASSERT_TRUE(Start(3));
    Client a(port_), b(port_), c(port_);
    ASSERT_EQ(a.Greeting(), "worker 1");
    ASSERT_EQ(b.Greeting(), "worker 2");
    ASSERT_EQ(c.Greeting(), "worker 3");
    // Worker 3 becomes idle first, worker 1 most recently: the next client still gets 1.
    c.SendLine("bye");
    ASSERT_TRUE(WaitIdle(3));
    a.SendLine("bye");
    ASSERT_TRUE(WaitIdle(1));
    Client d(port_);
    EXPECT_EQ(d.Greeting(), "worker 1");
    Client e(port_);
    EXPECT_EQ(e.Greeting(), "worker 3");
}

TEST_F(ListenerTest, OneWorkerLifeCycleAndNoThreadPerConnection) {
    ASSERT_TRUE(Start(1));
    int threadsBefore = ThreadCount();
    for (int i = 0; i < 10; ++i) {
        Client client(port_);
        ASSERT_EQ(client.Greeting(), "worker 1");
        client.SendLine("QUIT");
        ASSERT_TRUE(client.SeesClose());
        ASSERT_TRUE(WaitIdle(1));
        EXPECT_EQ(ThreadCount(), threadsBefore) << "after connection " << i + 1;
    }
    StopListener(control_);
    ASSERT_TRUE(log_.WaitFor("Listen thread was terminated."));

    std::vector<std::string> want = {"SMTP Listen started.",      "AcceptThread:Readable.",
                                     "AcceptThread:START",        "AcceptThread:Dialogue in.",
                                     "AcceptThread:Dialogue out", "AcceptThread:SUSPEND..."};
    for (int i = 1; i < 10; ++i) {
        want.insert(want.end(), {"AcceptThread:Readable.", "AcceptThread:RESUME...",
                                 "AcceptThread:Dialogue in.", "AcceptThread:Dialogue out",
                                 "AcceptThread:SUSPEND..."});
    }
    want.insert(want.end(), {"ListenThread:TerminateServers...", "AcceptThread:RESUME...",
                             "AcceptThread:END", "Accept thread terminated.", "ListenThread:Exit",
                             "Listen thread was terminated."});
    std::vector<std::string> got;
    bool started = false;
    for (const std::string& line : log_.Messages()) {
        started = started || line == "SMTP Listen started.";
        if (started) got.push_back(line);
    }
    EXPECT_EQ(got, want);
}

TEST_F(ListenerTest, StopWhileClientsSitIdleEndsPromptlyAndInOrder) {
    ASSERT_TRUE(Start(4));
    Client a(port_), b(port_);
    ASSERT_EQ(a.Greeting(), "worker 1");
    ASSERT_EQ(b.Greeting(), "worker 2");
    auto start = Clock::now();
    StopListener(control_);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_LT(seconds, 9.0) << "the line readers must see the stop flag within a second";
    EXPECT_TRUE(a.SeesClose());
    EXPECT_TRUE(b.SeesClose());
    ASSERT_TRUE(log_.WaitFor("Listen thread was terminated."));

    const std::vector<std::string>& lines = log_.Messages();
    std::vector<std::string> tail;
    bool stopping = false;
    for (const std::string& line : lines) {
        stopping = stopping || line == "ListenThread:TerminateServers...";
        if (stopping && (line == "Accept thread terminated." || line == "ListenThread:Exit" ||
                         line == "Listen thread was terminated.")) {
            tail.push_back(line);
        }
    }
    EXPECT_EQ(tail,
              (std::vector<std::string>{"Accept thread terminated.", "Accept thread terminated.",
                                        "Accept thread terminated.", "Accept thread terminated.",
                                        "ListenThread:Exit", "Listen thread was terminated."}));
    EXPECT_EQ(log_.Count("AcceptThread:END"), 4);
    EXPECT_EQ(log_.Count("Accept thread was force terminated."), 0);
}

TEST_F(ListenerTest, PortInUseLogsListenFailedAndRunsNoConversation) {
    SocketBase squatter(SOCK_STREAM);
    ASSERT_EQ(squatter.Listen(0), 1);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(squatter.Handle(), reinterpret_cast<sockaddr*>(&address), &length);
    const unsigned short port = ntohs(address.sin_port);
    ASSERT_EQ(StartListenerOn(control_, kServicePop3, port, 2), 1);
    EXPECT_FALSE(WaitUntilListening(control_, 20000));
    ASSERT_TRUE(log_.WaitFor("ListenThread:Exit"));
    StopListener(control_);
    // The line names the address, the port and the reason.
    EXPECT_EQ(log_.Count("Listen failed. 0.0.0.0 port " + std::to_string(port) +
                         ": Address already in use"),
              1);
    EXPECT_EQ(log_.Count("POP3 Listen started."), 0);
    EXPECT_EQ(log_.Count("AcceptThread:Dialogue in."), 0);
    EXPECT_EQ(log_.Count("Accept thread terminated."), 2);
}

// Connects to `address` (numeric IPv4 or IPv6) at `port`; true when the connection is taken.
bool Reachable(const char* address, unsigned short port) {
    sockaddr_storage target{};
    socklen_t length = sizeof(sockaddr_in);
    auto* four = reinterpret_cast<sockaddr_in*>(&target);
    auto* six = reinterpret_cast<sockaddr_in6*>(&target);
    if (inet_pton(AF_INET, address, &four->sin_addr) == 1) {
        four->sin_family = AF_INET;
        four->sin_port = htons(port);
    } else if (inet_pton(AF_INET6, address, &six->sin6_addr) == 1) {
        six->sin6_family = AF_INET6;
        six->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
    } else {
        return false;
    }
    int fd = socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool taken = connect(fd, reinterpret_cast<sockaddr*>(&target), length) == 0;
    close(fd);
    return taken;
}

TEST_F(ListenerTest, ListensOnEveryAddressOfTheListWithOnePool) {
    port_ = FreePort();
    control_.addresses = {"127.0.0.1", "::1"};
    ASSERT_EQ(StartListenerOn(control_, kServiceSmtp, port_, 1), 1);
    ASSERT_TRUE(WaitUntilListening(control_, 20000));
    EXPECT_TRUE(Reachable("127.0.0.1", port_));
    EXPECT_TRUE(Reachable("::1", port_));
    EXPECT_FALSE(Reachable("127.0.0.2", port_));  // another local address stays closed
    ASSERT_TRUE(WaitIdle(1));
    EXPECT_EQ(log_.Count("SMTP Listen started."), 1);
}

TEST_F(ListenerTest, AnAddressThatCannotBeListenedOnFailsTheWholeService) {
    // Half a service is not a state to run in: the server ends on it.
    port_ = FreePort();
    control_.addresses = {"127.0.0.1", "no-such-address"};
    ASSERT_EQ(StartListenerOn(control_, kServiceSmtp, port_, 1), 1);
    EXPECT_FALSE(WaitUntilListening(control_, 20000));
    EXPECT_TRUE(log_.WaitFor("Listen failed. no-such-address port " + std::to_string(port_) +
                             ": Invalid argument"));
    EXPECT_EQ(log_.Count("SMTP Listen started."), 0);
}

TEST_F(ListenerTest, ServiceNotStarted) {
    struct Row {
        const char* name;
        uint16_t service;
        uint32_t port;
        int32_t workers;
        int want;
        const char* line;  // logged, or null
    };
    const Row rows[] = {
        {"no SMTP workers", kServiceSmtp, 2525, 0, 1, "number of SMTP server is 0."},
        {"negative POP3 workers", kServicePop3, 1110, -1, 1, "number of POP3 server is 0."},
        {"port 0", kServiceSmtp, 0, 4, 0, nullptr},
        {"port 65536 is 0 in 16 bits", kServiceSmtp, 65536, 4, 0, nullptr},
        {"unknown service", 2, 2525, 4, 0, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ListenerControl control;
        EXPECT_EQ(StartListenerOn(control, row.service, row.port, row.workers), row.want);
        EXPECT_FALSE(control.thread.joinable()) << "no listener thread";
        if (row.line != nullptr) {
            EXPECT_TRUE(log_.WaitFor(row.line));
        }
        StopListener(control);  // harmless without a listener
    }
    EXPECT_EQ(log_.Count("Listen thread was terminated."), 0);
}

TEST_F(ListenerTest, SecondStartOnARunningRecordFails) {
    ASSERT_TRUE(Start(1));
    EXPECT_EQ(StartListenerOn(control_, kServiceSmtp, FreePort(), 1), 0);
}

TEST_F(ListenerTest, WorkerThatDoesNotStopIsGivenUpAfterItsWait) {
    control_.makeSession = &MakeTestSession<StubbornSession>;
    control_.workerStopWaitMs = 300;
    ASSERT_TRUE(Start(2));
    Client client(port_);
    ASSERT_EQ(client.Greeting(), "busy");
    StopListener(control_);
    EXPECT_TRUE(log_.WaitFor("Listen thread was terminated."));
    EXPECT_EQ(log_.Count("Accept thread was force terminated."), 1);
    EXPECT_EQ(log_.Count("Accept thread terminated."), 2);
    EXPECT_GE(GivenUpThreadCount(), 1) << "the process must know not to wait for it";
    // The given-up worker still owns a valid slot and session: letting it go must be safe
    // (the sanitizer build would see a use after free).
    g_releaseStubborn = true;
    EXPECT_TRUE(client.SeesClose());
    EXPECT_TRUE(log_.WaitFor("AcceptThread:END"));
}

TEST_F(ListenerTest, ListenerThatDoesNotStopIsGivenUpAfterItsWait) {
    control_.makeSession = &MakeTestSession<StubbornSession>;
    control_.listenerStopWaitMs = 300;
    ASSERT_TRUE(Start(1));
    Client client(port_);
    ASSERT_EQ(client.Greeting(), "busy");
    StopListener(control_);
    EXPECT_TRUE(log_.WaitFor("Listen thread was force terminated."));
    EXPECT_FALSE(control_.thread.joinable());
    // The listener still waits for its worker (10 s); release it and let both end before
    // the record goes away.
    g_releaseStubborn = true;
    EXPECT_TRUE(log_.WaitFor("ListenThread:Exit"));
}

TEST_F(ListenerTest, GivenUpListenerKeepsItsOwnWaitsWhenTheRecordChanges) {
    control_.makeSession = &MakeTestSession<StubbornSession>;
    control_.workerStopWaitMs = 300;
    control_.listenerStopWaitMs = 100;
    ASSERT_TRUE(Start(2));
    Client first(port_), second(port_);
    ASSERT_EQ(first.Greeting(), "busy");
    ASSERT_EQ(second.Greeting(), "busy");
    StopListener(control_);
    ASSERT_TRUE(log_.WaitFor("Listen thread was force terminated."));
    // The record is the caller's again (the window that owned it may be gone): a listener
    // still collecting its workers must not take its waits from it.
    control_.workerStopWaitMs = 600000;
    EXPECT_TRUE(log_.WaitFor("ListenThread:Exit"));
    EXPECT_EQ(log_.Count("Accept thread was force terminated."), 2);
    g_releaseStubborn = true;
    EXPECT_TRUE(first.SeesClose());
    EXPECT_TRUE(second.SeesClose());
}

}  // namespace
