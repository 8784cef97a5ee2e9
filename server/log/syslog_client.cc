#include "server/log/syslog_client.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/system_info.h"

#include "common/log_events.h"

namespace {

std::atomic<unsigned short> g_targetPort{514};
std::atomic<int> g_mirrorLevel{-1};
// The least severe level sent as a datagram.
std::atomic<unsigned> g_sendLevel{7};
std::atomic<const char*> g_mirrorProgram{"tolvane"};
// Set by MirrorToStandardError when standard error is the journal.
std::atomic<bool> g_mirrorToJournal{false};

// The datagrams of the process: the last number handed out, and the lock under which a
// number is taken and its datagram sent, so that the numbers leave in order.
std::atomic<uint64_t> g_sequence{0};
std::mutex g_sendLock;

// Replaces every byte outside 0x20..0x7E in out[from, to) with ".".
void MakePrintable(char* out, int from, int to) {
    for (int i = from; i < to; ++i) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        if (c < 0x20 || c > 0x7E) out[i] = '.';
    }
}

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// The socket stays unconnected: the kernel reports an unreachable port only on a connected
// datagram socket, where the refusal a line leaves makes the next send fail. Aimed with
// sendto, every line is one system call and nothing is held against the socket.
bool SyslogClient::AimAtTarget() {
    target_ = {};
    target_.sin_family = AF_INET;
    target_.sin_port = htons(g_targetPort.load());
    target_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (Handle() != -1) return true;
    const int handle = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (handle < 0) return false;
    SetHandle(handle);
    return true;
}

SyslogClient::SyslogClient() : SocketBase(SOCK_DGRAM) {
    AimAtTarget();
    SetTimeout(0, 100);
    const char* host = platform::HostName();
    if (host == nullptr || host[0] == '\0') host = "localhost";
    snprintf(hostName_, sizeof hostName_ - 1, "%s", host);
}

SyslogClient::~SyslogClient() { SocketBase::Close(); }

void SyslogClient::SetTargetPort(unsigned short port) { g_targetPort.store(port); }

unsigned short SyslogClient::TargetPort() { return g_targetPort.load(); }

void SyslogClient::MirrorToStandardError(const char* program, int level) {
    if (program != nullptr) g_mirrorProgram.store(program);
    g_mirrorToJournal.store(StandardErrorIsJournal());
    g_mirrorLevel.store(level > 7 ? 7 : level);
}

bool SyslogClient::JournalStreamMatches(const char* journalStream, dev_t device, ino_t inode) {
    if (journalStream == nullptr) return false;
    // "device:inode", both unsigned decimal numbers and nothing else.
    unsigned long long streamDevice = 0;
    unsigned long long streamInode = 0;
    int consumed = 0;
    if (sscanf(journalStream, "%llu:%llu%n", &streamDevice, &streamInode, &consumed) != 2 ||
        journalStream[consumed] != '\0' || journalStream[0] < '0' || journalStream[0] > '9') {
        return false;
    }
    const char* colon = strchr(journalStream, ':');
    if (colon == nullptr || colon[1] < '0' || colon[1] > '9') return false;
    return streamDevice == static_cast<unsigned long long>(device) &&
           streamInode == static_cast<unsigned long long>(inode);
}

bool SyslogClient::StandardErrorIsJournal() {
    const char* journalStream = getenv("JOURNAL_STREAM");
    if (journalStream == nullptr) return false;
    struct stat status {};
    if (fstat(STDERR_FILENO, &status) != 0) return false;
    return JournalStreamMatches(journalStream, status.st_dev, status.st_ino);
}

uint64_t SyslogClient::NextSequence() { return g_sequence.load() + 1; }

void SyslogClient::SetSendLevel(unsigned level) { g_sendLevel.store(level > 7 ? 7 : level); }

unsigned SyslogClient::SendLevel() { return g_sendLevel.load(std::memory_order_relaxed); }

namespace {

// True when a line of `shown` severity is sent as a datagram.
bool Sends(unsigned shown) {
    return shown <= g_sendLevel.load(std::memory_order_relaxed) &&
           g_targetPort.load(std::memory_order_relaxed) != SyslogClient::kNoDatagrams;
}

}  // namespace

bool SyslogClient::Logs(unsigned severity) {
    const unsigned shown = severity >= 8 ? 6 : severity;
    return Sends(shown) || static_cast<int>(shown) <= g_mirrorLevel.load(std::memory_order_relaxed);
}

int SyslogClient::FormatMirrorLine(char* out, const char* program, int pid, const char* message,
                                   unsigned severity, const platform::LocalTime& when,
                                   bool journalPriority) const {
    if (severity >= 8) severity = 6;
    char priority[8] = "";
    if (journalPriority) snprintf(priority, sizeof priority, "<%u>", severity);
    int length =
        snprintf(out, kMaxDatagram + 1, "%s%04d-%02d-%02d %02d:%02d:%02d %s[%d]: %s: ", priority,
                 when.year, when.month, when.day, when.hour, when.minute, when.second,
                 program != nullptr ? program : "", pid, log_events::kLevelNames[severity]);
    if (length < 0) length = 0;
    if (length > kMaxDatagram - 1) length = kMaxDatagram - 1;
    const int head = length;
    int more =
        snprintf(out + length, static_cast<size_t>(kMaxDatagram - length), "%s%s%s",
                 tag_ ? tag_.get() : "", tag_ ? ": " : "", message != nullptr ? message : "");
    if (more > 0) length += more;
    // A longer line is cut; it stays one line, ending in the newline.
    if (length > kMaxDatagram - 1) length = kMaxDatagram - 1;
    MakePrintable(out, head, length);
    out[length++] = '\n';
    out[length] = '\0';
    return length;
}

bool SyslogClient::Retarget() {
    std::lock_guard<std::mutex> guard(lock_);
    return AimAtTarget();
}

void SyslogClient::SetFacility(unsigned facility) {
    std::lock_guard<std::mutex> guard(lock_);
    facility_ = facility > 23 ? 23 : static_cast<int>(facility);
}

void SyslogClient::SetTag(const char* tag) {
    std::unique_ptr<char[]> copy;
    if (tag != nullptr) {
        size_t length = strlen(tag);
        copy.reset(new (std::nothrow) char[length + 1]());
        if (copy) memcpy(copy.get(), tag, length);
    }
    std::lock_guard<std::mutex> guard(lock_);
    tag_ = std::move(copy);
}

void SyslogClient::SetId(const char* id) {
    std::lock_guard<std::mutex> guard(lock_);
    snprintf(id_, sizeof id_, "%s", id != nullptr ? id : "");
}

int SyslogClient::FormatLine(char* out, const char* message, unsigned severity, int month, int day,
                             int hour, int minute, int second, int pid, uint64_t sequence) const {
    if (severity >= 8) severity = 6;
    int priority = facility_ * 8 + static_cast<int>(severity);
    const char* monthName = month >= 1 && month <= 12 ? kMonths[month - 1] : "???";
    int length =
        snprintf(out, kMaxDatagram + 1, "<%d>%s %2d %02d:%02d:%02d %s %s[%d]: #%llu %s", priority,
                 monthName, day, hour, minute, second, hostName_, tag_ ? tag_.get() : "", pid,
                 static_cast<unsigned long long>(sequence), message != nullptr ? message : "");
    // A longer line is cut at the buffer's end; what is left is still one whole line.
    if (length < 0) length = 0;
    if (length > kMaxDatagram) length = kMaxDatagram;
    MakePrintable(out, 0, length);
    out[length] = '\0';
    return length;
}

void SyslogClient::Log(const char* message, unsigned severity) {
    LogText(nullptr, message, severity);
}

void SyslogClient::LogFor(const char* id, const char* message, unsigned severity) {
    LogText(id != nullptr ? id : "", message, severity);
}

void SyslogClient::LogText(const char* id, const char* message, unsigned severity) {
    // A line that goes nowhere costs two loads: no lock, no clock, no formatting.
    const unsigned shown = severity >= 8 ? 6 : severity;
    const bool send = Sends(shown);
    const bool mirror = static_cast<int>(shown) <= g_mirrorLevel.load(std::memory_order_relaxed);
    if (!send && !mirror) return;
    std::lock_guard<std::mutex> guard(lock_);
    if (id == nullptr) id = id_;
    if (message == nullptr) message = "";
    // The text after the number: "id: message", or the message alone.
    char text[kMaxDatagram + 1];
    if (id[0] != '\0') {
        snprintf(text, sizeof text, "%.*s: %s", kIdMax - 1, id, message);
        message = text;
    }
    platform::LocalTime now = platform::GetLocalTime();
    const int pid = static_cast<int>(getpid());
    char line[kMaxDatagram + 1];
    if (send) {
        // Only a line that is sent takes a number, so a receiver counts no gap for the
        // lines the level holds back.
        std::lock_guard<std::mutex> sending(g_sendLock);
        const uint64_t sequence = g_sequence.fetch_add(1) + 1;
        const int length = FormatLine(line, message, severity, now.month, now.day, now.hour,
                                      now.minute, now.second, pid, sequence);
        SendTo(line, length, 0, reinterpret_cast<const sockaddr*>(&target_), sizeof target_);
    }

    if (mirror) {
        const int length = FormatMirrorLine(line, g_mirrorProgram.load(), pid, message, shown, now,
                                            g_mirrorToJournal.load());
        // One write per line, so that lines of several threads never interleave.
        ssize_t ignored = write(STDERR_FILENO, line, static_cast<size_t>(length));
        (void)ignored;
    }
}
