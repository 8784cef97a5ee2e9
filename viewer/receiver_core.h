// ReceiverCore: what the receiver does with each datagram and each quiet second, apart from
// the socket: the sender check, the priority and the severity filter, the labelled line in
// the cache, and the flush of the cache to the log file and the display. Only on the
// receiver thread (the filter is the one value another thread changes).
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include <netinet/in.h>

#include "common/grow_buffer.h"

#include "viewer/log_file.h"
#include "viewer/loss_counter.h"
#include "viewer/receiver_output.h"
#include "viewer/viewer_settings.h"

// Largest datagram the receiver accepts; a longer one is dropped whole.
inline constexpr size_t kMaxDatagram = 1024;

// The viewer's own warning line about lost lines, in the syslog form the viewer reads
// ("WRN:<20>Dec 16 14:02:12 HOST tarnic[PID]: TEXT" and CR LF), stamped with the local time.
std::string LossWarningLine(const LossReport& report);

class ReceiverCore {
  public:
    // Reads `allowfrom` now; `logsize` and `loggenerations` are read at every flush. Keeps
    // references to all four arguments, which must outlive the core; `severityFilter` is read for
    // each datagram.
    ReceiverCore(const ViewerSettings& settings, const std::atomic<int>& severityFilter,
                 LogFile& log, ReceiverOutput& output);

    // Takes one datagram of `count` bytes (at most kMaxDatagram) from `sender`. Returns
    // true when its line went into the cache; false when it was dropped: another sender
    // than `allowfrom` (unless that begins with "*"), above the severity filter, without
    // a priority prefix before any datagram had one, too long, or memory ran out.
    // A datagram without a prefix has the severity of the last one that had one. The
    // line is the severity label, the datagram with its control bytes as "?"
    // (MaskControlBytes), and CR LF.
    // Every datagram of an allowed sender, whatever its severity, is counted by its
    // sender's #SEQ; a gap puts the warning "N lines lost from tolvane[PID] between
    // hh:mm:ss and hh:mm:ss" (LossWarningLine) in front of the line when the filter shows
    // warnings.
    bool TakeDatagram(const char* bytes, size_t count, const sockaddr_in& sender);

    // Lines lost on the way since the core was made.
    uint64_t LostLines() const { return losses_.TotalLost(); }

    // Appends the cached lines to the log file (rotating it by size), shows them with
    // unprintable bytes as "?", and empties the cache. Nothing happens when it is empty.
    // Shows "Create log file failed!!\r\n" first when the log file cannot be opened.
    void Flush();

    bool HasPendingLines() const { return !cache_.IsEmpty(); }
    size_t PendingBytes() const { return cache_.Length(); }

  private:
    bool SenderAllowed(const sockaddr_in& sender) const;

    const ViewerSettings& settings_;
    const std::atomic<int>& severityFilter_;
    LogFile& log_;
    ReceiverOutput& output_;
    std::string allowFrom_;
    int lastSeverity_ = -1;  // none yet
    LossCounter losses_;
    GrowBuffer cache_;
};
