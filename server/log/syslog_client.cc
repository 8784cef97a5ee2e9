#include "server/log/syslog_client.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include <unistd.h>

#include "platform/clock.h"
#include "platform/system_info.h"

namespace {

std::atomic<unsigned short> g_targetPort{514};
std::atomic<int> g_mirrorLevel{-1};
std::atomic<const char*> g_mirrorProgram{"tolvane"};

const char* const kSeverityNames[8] = {"emergency", "alert",  "critical", "error",
                                       "warning",   "notice", "info",     "debug"};

// Replaces every byte outside 0x20..0x7E in out[from, to) with ".".
void MakePrintable(char* out, int from, int to) {
    for (int i = from; i < to; ++i) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        if (c < 0x20 || c > 0x7E) out[i] = '.';
    }
}

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool ConnectToTarget(SocketBase& socket) {
    char port[8];
    snprintf(port, sizeof port, "%u", static_cast<unsigned>(g_targetPort.load()));
    return socket.Connect("127.0.0.1", port) == 0;
}

}  // namespace

SyslogClient::SyslogClient() : SocketBase(SOCK_DGRAM) {
    ConnectToTarget(*this);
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
    g_mirrorLevel.store(level > 7 ? 7 : level);
}

int SyslogClient::FormatMirrorLine(char* out, const char* program, int pid, const char* message,
                                   unsigned severity, const platform::LocalTime& when) const {
    if (severity >= 8) severity = 6;
    int length =
        snprintf(out, kMaxDatagram + 1, "%04d-%02d-%02d %02d:%02d:%02d %s[%d]: %s: ", when.year,
                 when.month, when.day, when.hour, when.minute, when.second,
                 program != nullptr ? program : "", pid, kSeverityNames[severity]);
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
    SocketBase::Close();
    return ConnectToTarget(*this);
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

int SyslogClient::FormatLine(char* out, const char* message, unsigned severity, int month, int day,
                             int hour, int minute, int second) const {
    if (severity >= 8) severity = 6;
    int priority = facility_ * 8 + static_cast<int>(severity);
    const char* monthName = month >= 1 && month <= 12 ? kMonths[month - 1] : "???";
    int length = snprintf(out, kMaxDatagram + 1, "<%d>%s %2d %02d:%02d:%02d %s %s: %s", priority,
                          monthName, day, hour, minute, second, hostName_, tag_ ? tag_.get() : "",
                          message != nullptr ? message : "");
    // A longer line is cut at the buffer's end; what is left is still one whole line.
    if (length < 0) length = 0;
    if (length > kMaxDatagram) length = kMaxDatagram;
    MakePrintable(out, 0, length);
    out[length] = '\0';
    return length;
}

void SyslogClient::Log(const char* message, unsigned severity) {
    std::lock_guard<std::mutex> guard(lock_);
    platform::LocalTime now = platform::GetLocalTime();
    char line[kMaxDatagram + 1];
    int length =
        FormatLine(line, message, severity, now.month, now.day, now.hour, now.minute, now.second);
    // A refusal reported now belongs to an earlier line (the port was closed then) and this
    // one was not sent: send it once more, so that the first line after a receiver appears
    // (the viewer started late) is not lost to a stale error.
    errno = 0;
    if (Send(line, length) != length && errno == ECONNREFUSED) Send(line, length);

    const unsigned shown = severity >= 8 ? 6 : severity;
    if (static_cast<int>(shown) <= g_mirrorLevel.load()) {
        length = FormatMirrorLine(line, g_mirrorProgram.load(), static_cast<int>(getpid()), message,
                                  shown, now);
        // One write per line, so that lines of several threads never interleave.
        ssize_t ignored = write(STDERR_FILENO, line, static_cast<size_t>(length));
        (void)ignored;
    }
}
