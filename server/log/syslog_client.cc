#include "server/log/syslog_client.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/clock.h"
#include "platform/system_info.h"

namespace {

std::atomic<unsigned short> g_targetPort{514};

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
    for (int i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        if (c < 0x20 || c > 0x7E) out[i] = '.';
    }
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
}
