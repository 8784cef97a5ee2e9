// SyslogClient: sends the mail server's events as syslog datagrams over UDP to the local
// host (port 514 unless the SYSLOGPORT setting moves it). One datagram per event, one line
// of printable ASCII of at most 1024 bytes, no trailing newline:
//   "<priority>Mmm dd hh:mm:ss host tag[pid]: #seq id: message"
// `seq` counts the datagrams of the process (every client shares one counter, from 1), so a
// receiver can tell how many were lost between two it got; "id: " is there only for a line
// about one conversation or message (SetId, LogFor). Every byte outside 0x20..0x7E is sent
// as ".". Sending is fire-and-forget: a missing
// receiver or a full queue loses the datagram and nothing is reported. The socket is not
// connected, so a closed port leaves no refusal on it: a line costs one send whether or
// not a receiver listens, and the first line after a receiver appears reaches it.
// Lines less severe than the process's send level (SetSendLevel) are not sent at all, and
// none is sent while the target port is kNoDatagrams.
// A program may also mirror its lines on standard error (MirrorToStandardError), so that a
// failure reaches the person or the service manager that started it.
// When standard error is the journal (JOURNAL_STREAM names its device and inode), each
// mirrored line starts with its priority as the journal reads it ("<3>", "<6>", ...).
// Log, LogFor, SetId, SetTag, SetFacility and Retarget are thread safe (one lock per client;
// the number and the sending of a datagram under one lock of the process, so the numbers
// leave in order).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include <netinet/in.h>
#include <sys/types.h>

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
    // Room for the longest id SetId and LogFor keep, with its NUL.
    static constexpr int kIdMax = 40;

    // Opens a datagram socket aimed at 127.0.0.1 at the current target port (SetTargetPort),
    // with a 100-microsecond send wait; facility 1, no tag, the machine's host name (or
    // "localhost"). A socket that cannot be opened leaves a client that drops every line.
    SyslogClient();
    ~SyslogClient() override;

    // The target port that stands for "no datagrams": while it is set, no client of the
    // process sends one (lines may still be mirrored on standard error) and no line takes
    // a number.
    static constexpr unsigned short kNoDatagrams = 0;
    // The port that clients constructed from now on, and Retarget, send to. Default 514.
    // kNoDatagrams stops sending at once, for every client. Thread safe.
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
    // With `journalPriority` the line starts with "<severity>", as the journal reads it.
    int FormatMirrorLine(char* out, const char* program, int pid, const char* message,
                         unsigned severity, const platform::LocalTime& when,
                         bool journalPriority = false) const;

    // True when `journalStream` (the value of JOURNAL_STREAM, "device:inode" in decimal) names
    // the file of `device` and `inode`: standard error is then a stream of the journal.
    static bool JournalStreamMatches(const char* journalStream, dev_t device, ino_t inode);
    // JournalStreamMatches for this process's environment and standard error.
    static bool StandardErrorIsJournal();

    // The number the next datagram of the process gets (the first is 1).
    static uint64_t NextSequence();

    // The least severe level (0..7; a lower number is more severe) whose lines every client
    // of this process sends as datagrams; a larger value is stored as 7. Lines of a higher
    // number are neither formatted nor sent, and take no number. Default 7: every line.
    // Thread safe.
    static void SetSendLevel(unsigned level);
    static unsigned SendLevel();
    // True when a line of `severity` leaves the process at all (as a datagram, or mirrored
    // on standard error): a caller that builds a line's text at some cost asks first.
    static bool Logs(unsigned severity);

    // Aims this client at 127.0.0.1 at the current target port (for a client made before
    // the settings were read). Returns true when the client has a socket to send from.
    bool Retarget();

    // Facility 0..23; any larger value is stored as 23.
    void SetFacility(unsigned facility);
    // Stores a copy of `tag` (null: no tag). A copy that cannot be made leaves no tag.
    void SetTag(const char* tag);
    // The id every line of Log starts with ("id: message"), such as the conversation a
    // session serves; null or "" for none. At most kIdMax - 1 characters are kept.
    void SetId(const char* id);

    // Formats and sends one datagram, starting with the id of SetId, when `severity` is within
    // the send level (SetSendLevel). Severity 8 or more is sent as 6; a null message is sent
    // as an empty one. Never fails visibly.
    void Log(const char* message, unsigned severity);
    // As Log, about `id` in place of the id of SetId (a message's id on a conversation's
    // client); a null or empty id sends the line without one.
    void LogFor(const char* id, const char* message, unsigned severity);

    // The datagram Log would send at the given local time as datagram number `sequence` of
    // process `pid` (the formatting half of Log, for tests; not to be called while another
    // thread changes the tag or facility). `message` is the text after "#seq ", id included.
    // Writes at most kMaxDatagram bytes and a NUL into `out` (kMaxDatagram + 1 bytes) and
    // returns the length.
    int FormatLine(char* out, const char* message, unsigned severity, int month, int day, int hour,
                   int minute, int second, int pid, uint64_t sequence) const;

    const char* HostName() const { return hostName_; }

  private:
    void LogText(const char* id, const char* message, unsigned severity);

    // Opens the socket (when there is none) and takes the current target port.
    bool AimAtTarget();

    sockaddr_in target_{};
    int facility_ = 1;
    char id_[kIdMax] = {};
    char hostName_[256] = {};
    std::unique_ptr<char[]> tag_;
    mutable std::mutex lock_;
};
