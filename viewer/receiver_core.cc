#include "viewer/receiver_core.h"

#include <cstring>

#include <arpa/inet.h>

#include "common/string_routines.h"

#include "viewer/syslog_line.h"

ReceiverCore::ReceiverCore(const ViewerSettings& settings, const std::atomic<int>& severityFilter,
                           LogFile& log, ReceiverOutput& output)
    : settings_(settings),
      severityFilter_(severityFilter),
      log_(log),
      output_(output),
      allowFrom_(settings.AllowFrom()) {}

bool ReceiverCore::SenderAllowed(const sockaddr_in& sender) const {
    if (allowFrom_.c_str()[0] == '*') {
        return true;
    }
    char dotted[INET_ADDRSTRLEN];
    if (sender.sin_family != AF_INET ||
        inet_ntop(AF_INET, &sender.sin_addr, dotted, sizeof dotted) == nullptr) {
        return false;
    }
    return StrCmp(dotted, allowFrom_.c_str()) == 0;
}

bool ReceiverCore::TakeDatagram(const char* bytes, size_t count, const sockaddr_in& sender) {
    if (count == 0 || count > kMaxDatagram || !SenderAllowed(sender)) {
        return false;
    }
    int severity = lastSeverity_;
    if (ParsePrioritySeverity(bytes, count, &severity)) {
        lastSeverity_ = severity;
    }
    if (severity < 0 || severity > severityFilter_.load(std::memory_order_relaxed)) {
        return false;
    }
    // The whole line goes into the cache in one append, so a lack of memory drops the line
    // and never leaves half of one. Control bytes of the datagram (a CR or LF above all)
    // are written as "?", so that each datagram is exactly one line of the log file.
    char line[4 + kMaxDatagram + 2];
    std::memcpy(line, SeverityLabel(severity), 4);
    std::memcpy(line + 4, bytes, count);
    MaskControlBytes(line + 4, count);
    std::memcpy(line + 4 + count, "\r\n", 2);
    return cache_.Append(line, count + 6) != 0;
}

void ReceiverCore::Flush() {
    if (cache_.IsEmpty()) {
        return;
    }
    LogFile::WriteResult result =
        log_.WriteLogFile(cache_.Data(), cache_.Length(), settings_.LogSizeLimit());
    if (result == LogFile::WriteResult::OpenFailed) {
        static const char kFailed[] = "Create log file failed!!\r\n";
        output_.ShowText(kFailed, sizeof kFailed - 1);
    }
    MaskForDisplay(cache_.Data(), cache_.Length());
    output_.ShowText(cache_.Data(), cache_.Length());
    cache_.Clear();
}
