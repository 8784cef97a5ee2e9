/*
 * Takes datagrams from permitted senders, filters them by severity and gathers them as lines in a
 * cache, which Flush writes to the log file and then shows. TakeDatagram also feeds the loss
 * counter and puts a warning line ahead of the line that revealed a gap. Nothing reaches the file
 * or the output until Flush is called.
 */
#include "viewer/receiver_core.h"

#include <cstring>
#include <ctime>
#include <string_view>

#include <arpa/inet.h>
#include <unistd.h>

#include "common/string_routines.h"

#include "viewer/log_line.h"
#include "viewer/syslog_line.h"

std::string LossWarningLine(const LossReport& report) {
    char stamp[32] = "Jan  1 00:00:00";
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) != nullptr) {
        std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
    }
    char host[256] = "localhost";
    if (gethostname(host, sizeof host - 1) != 0) {
        std::strcpy(host, "localhost");
    }
    // gethostname need not terminate a name it had to cut.
    host[sizeof host - 1] = '\0';
    // Mail facility (2), severity warning (4).
    std::string line = std::string(SeverityLabel(4)) + "<20>" + stamp + " " + host + " tarnic[" +
                       std::to_string(getpid()) + "]: " + report.Text();
    // Masked before the line end is added, or the CR and LF would be masked as well.
    MaskControlBytes(line.data(), line.size());
    return line + "\r\n";
}

ReceiverCore::ReceiverCore(const ViewerSettings& settings, const std::atomic<int>& severityFilter,
                           LogFile& log, ReceiverOutput& output)
    : settings_(settings),
      severityFilter_(severityFilter),
      log_(log),
      output_(output),
      allowFrom_(settings.AllowFrom()) {}

bool ReceiverCore::SenderAllowed(const sockaddr_in& sender) const {
    // A setting that starts with "*" admits every sender; otherwise the sender's dotted IPv4
    // address is compared with the whole setting.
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
    // The upper limit also keeps the copy into `line` below within its bounds.
    if (count == 0 || count > kMaxDatagram || !SenderAllowed(sender)) {
        return false;
    }
    // A datagram without a readable priority takes the severity of the one before it.
    int severity = lastSeverity_;
    if (ParsePrioritySeverity(bytes, count, &severity)) {
        lastSeverity_ = severity;
    }
    const int filter = severityFilter_.load(std::memory_order_relaxed);
    LogLine parsed;
    LossReport loss;
    // Observe runs before the severity filter, because a line that is filtered out still uses up a
    // number and would otherwise look lost. The filter test comes last so that it silences only
    // the warning, not the counting.
    if (ParseLogLine(std::string_view(bytes, count), &parsed) && losses_.Observe(parsed, &loss) &&
        filter >= 4) {
        std::string warning = LossWarningLine(loss);
        cache_.Append(warning.data(), warning.size());
    }
    if (severity < 0 || severity > filter) {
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
    // Four bytes of label and two of line end are added: a datagram of 100 bytes makes 106.
    return cache_.Append(line, count + 6) != 0;
}

void ReceiverCore::Flush() {
    if (cache_.IsEmpty()) {
        return;
    }
    LogFile::WriteResult result = log_.WriteLogFile(
        cache_.Data(), cache_.Length(), settings_.LogSizeLimit(), settings_.LogGenerations());
    if (result == LogFile::WriteResult::OpenFailed) {
        static const char kFailed[] = "Create log file failed!!\r\n";
        output_.ShowText(kFailed, sizeof kFailed - 1);
    }
    // Runs after the file is written because it works on the cache's own buffer; the file gets the
    // lines as they were cached.
    MaskForDisplay(cache_.Data(), cache_.Length());
    output_.ShowText(cache_.Data(), cache_.Length());
    cache_.Clear();
}
