// SyslogClient: sends the mail server's events as syslog datagrams over UDP to the local
// host (port 514 unless the SYSLOGPORT setting moves it). One datagram per event, one line
// of printable ASCII of at most 1024 bytes, no trailing newline:
//   "<priority>Mmm dd hh:mm:ss host tag: message"
// Every byte outside 0x20..0x7E is sent as ".". Sending is fire-and-forget: a missing
// receiver or a full queue loses the datagram and nothing is reported; the refusal that a
// closed port leaves on the socket never costs the next line once a receiver is there.
// A program may also mirror its lines on standard error (MirrorToStandardError), so that a
// failure reaches the person or the service manager that started it.
// Log, SetTag, SetFacility and Retarget are thread safe (one lock per client).
#pragma once

#include <memory>
#include <mutex>

#include "platform/clock.h"

#include "common/socket_base.h"

// The severities the mail system logs at (those of syslog): a failed operation, a refused
// request or recoverable problem, a notable event, and tracing.
enum LogSeverity : unsigned {
    kSeverityError = 3,
    kSeverityWarning = 4,
    kSeverityInfo = 6,
    kSeverityDebug = 7,
};

// The facility every datagram of the mail system carries (syslog's "mail").
constexpr unsigned kFacilityMail = 2;

class SyslogClient : public SocketBase {
  public:
    // The longest datagram, including nothing after the message.
    static constexpr int kMaxDatagram = 1024;

    // Connects a datagram socket to 127.0.0.1 at the current target port (SetTargetPort),
    // with a 100-microsecond send wait; facility 1, no tag, the machine's host name (or
    // "localhost"). A failed connect leaves a client that drops every line.
    SyslogClient();
    ~SyslogClient() override;

    // The port that clients constructed from now on, and Retarget, send to. Default 514.
    // Thread safe.
    static void SetTargetPort(unsigned short port);
    static unsigned short TargetPort();

    // From now on every client of this process also writes each line of severity `level`
    // or more severe (0..7; a lower number is more severe) to standard error, one line each:
    //   "yyyy-mm-dd hh:mm:ss program[pid]: severity: tag: message"
    // `program` must stay valid for the life of the process. A level below 0 (the default)
    // writes nothing. Thread safe.
    static void MirrorToStandardError(const char* program, int level);
    // The mirrored line of a message (the formatting half, for tests), into `out` of
    // kMaxDatagram + 1 bytes; returns its length, newline included.
    int FormatMirrorLine(char* out, const char* program, int pid, const char* message,
                         unsigned severity, const platform::LocalTime& when) const;

    // Reconnects this client to 127.0.0.1 at the current target port (for a client made
    // before the settings were read). Returns true when the socket is connected.
    bool Retarget();

    // Facility 0..23; any larger value is stored as 23.
    void SetFacility(unsigned facility);
    // Stores a copy of `tag` (null: no tag). A copy that cannot be made leaves no tag.
    void SetTag(const char* tag);

    // Formats and sends one datagram. Severity 8 or more is sent as 6; a null message is
    // sent as an empty one. Never fails visibly.
    void Log(const char* message, unsigned severity);

    // The datagram Log would send at the given local time (the formatting half of Log, for
    // tests; not to be called while another thread changes the tag or facility). Writes at most
    // kMaxDatagram bytes and a NUL into `out` (kMaxDatagram + 1 bytes) and returns the length.
    int FormatLine(char* out, const char* message, unsigned severity, int month, int day, int hour,
                   int minute, int second) const;

    const char* HostName() const { return hostName_; }

  private:
    int facility_ = 1;
    char hostName_[256] = {};
    std::unique_ptr<char[]> tag_;
    mutable std::mutex lock_;
};
