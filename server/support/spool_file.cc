#include "server/support/spool_file.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/store_path.h"

#include "common/string_routines.h"

#include "server/support/storage_checks.h"

namespace {

// A local time as one number that grows with the time: yyyymmddhhmmssmmm.
uint64_t StampOf(const platform::LocalTime& t) {
    uint64_t stamp = static_cast<uint64_t>(t.year);
    stamp = stamp * 100 + static_cast<uint64_t>(t.month);
    stamp = stamp * 100 + static_cast<uint64_t>(t.day);
    stamp = stamp * 100 + static_cast<uint64_t>(t.hour);
    stamp = stamp * 100 + static_cast<uint64_t>(t.minute);
    stamp = stamp * 100 + static_cast<uint64_t>(t.second);
    return stamp * 1000 + static_cast<uint64_t>(t.millisecond);
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && IsLeapYear(year)) return 29;
    return month >= 1 && month <= 12 ? kDays[month - 1] : 31;
}

// The local time one millisecond later, carried through the calendar.
platform::LocalTime NextMillisecond(platform::LocalTime t) {
    if (++t.millisecond < 1000) return t;
    t.millisecond = 0;
    if (++t.second < 60) return t;
    t.second = 0;
    if (++t.minute < 60) return t;
    t.minute = 0;
    if (++t.hour < 24) return t;
    t.hour = 0;
    t.dayOfWeek = (t.dayOfWeek + 1) % 7;
    if (++t.day <= DaysInMonth(t.year, t.month)) return t;
    t.day = 1;
    if (++t.month <= 12) return t;
    t.month = 1;
    ++t.year;
    return t;
}

// The last name time handed out for each thread id in this run. Thread ids may be reused
// by later threads, so the record is kept per id for the whole run, not per thread.
struct LastStamp {
    uint64_t stamp = 0;
    platform::LocalTime time;
};
std::mutex g_stampLock;
std::map<uint32_t, LastStamp> g_lastStamps;

// How long a name waits for the clock to leave the millisecond of the previous one before
// it counts on from that one instead (a clock that stands still).
constexpr auto kMaxWait = std::chrono::seconds(1);

// A local time for `threadId` later than every one handed out to that id before, recorded
// before it is returned. In the millisecond of the previous name it waits for the next
// one; when the clock has gone back (set by hand, or daylight-saving time ended) it counts
// on from the previous name rather than waiting for the clock to catch up. Thread safe.
platform::LocalTime ReserveStamp(uint32_t threadId) {
    std::unique_lock<std::mutex> lock(g_stampLock);
    LastStamp& last = g_lastStamps[threadId];
    const auto waitStart = std::chrono::steady_clock::now();
    platform::LocalTime now = platform::GetLocalTime();
    while (StampOf(now) <= last.stamp) {
        if (StampOf(now) < last.stamp || std::chrono::steady_clock::now() - waitStart > kMaxWait) {
            now = NextMillisecond(last.time);
            break;
        }
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        lock.lock();
        now = platform::GetLocalTime();
    }
    last.stamp = StampOf(now);
    last.time = now;
    return now;
}

// Gathered bytes are written once this many have come together.
constexpr size_t kFlushSize = 64 * 1024;

// Gives up after this many names that all exist already (a folder full of left-overs).
constexpr int kMaxCreateAttempts = 1000;

// A folder or name that makes no usable file path.
constexpr char kPathNotUsable[] = "path not usable";

// The failure a file operation that left `error` (an errno value) stands for: the sender is
// asked to try again, 452 when storage or inodes ran out, else 451.
Outcome FailureOf(int error) {
    if (error == 0) return Outcome::Permanent(kPathNotUsable);
    return Outcome::Temporary(std::strerror(error), IsOutOfStorage(error) ? 452 : 451);
}

}  // namespace

SpoolFile::SpoolFile() = default;

SpoolFile::~SpoolFile() {
    Discard();
    if (!name_.empty()) platform::DeleteFile(name_.c_str());
}

std::string SpoolFile::ComposeName(const char* folder, uint32_t threadId,
                                   const platform::LocalTime& time) {
    char filePart[kFilePartLength + 16];
    std::snprintf(filePart, sizeof filePart, "%08x-%04d%02d%02d-%02d%02d%02d-%03d.txt", threadId,
                  time.year, time.month, time.day, time.hour, time.minute, time.second,
                  time.millisecond);
    return std::string(folder) + filePart;
}

Outcome SpoolFile::CreateUnique(const char* folder) {
    if (folder == nullptr) return Outcome::Permanent(kPathNotUsable);
    if (IsOpen() || !name_.empty()) Remove();
    writeError_ = 0;

    std::string hostFolder;
    if (!platform::StorePath(folder, hostFolder)) return Outcome::Permanent(kPathNotUsable);

    const uint32_t threadId = platform::CurrentThreadId();
    for (int attempt = 0; attempt < kMaxCreateAttempts; ++attempt) {
        const platform::LocalTime stamp = ReserveStamp(threadId);
        name_ = ComposeName(folder, threadId, stamp);
        if (file_.Open(name_.c_str(), platform::File::Mode::CreateNewLocked)) {
            return Outcome::Success();
        }
        // A left-over file holds this name: never replace it, take the next millisecond.
        if (errno != EEXIST) break;
    }
    const int error = errno;
    // Forget the name: the file under it, if any, is not this object's to delete.
    name_.clear();
    return FailureOf(error);
}

Outcome SpoolFile::WriteFailure() const {
    if (writeError_ == 0) return Outcome::Success();
    return FailureOf(writeError_);
}

size_t SpoolFile::Write(const char* text) {
    if (text == nullptr) return 0;
    return Write(text, StrLen(text));
}

size_t SpoolFile::Write(const char* data, size_t length) {
    if (data == nullptr || !IsOpen() || length == 0) return 0;
    try {
        pending_.append(data, length);
    } catch (const std::bad_alloc&) {
        writeError_ = ENOMEM;
        Discard();
        return 0;
    }
    if (pending_.size() >= kFlushSize && Flush().Failed()) return 0;
    return length;
}

Outcome SpoolFile::Flush() {
    if (!IsOpen()) return Outcome::Permanent("no open file");
    if (pending_.empty()) return Outcome::Success();
    if (!file_.WriteAll(pending_.data(), pending_.size())) {
        writeError_ = errno;
        Discard();
        return WriteFailure();
    }
    pending_.clear();
    return Outcome::Success();
}

size_t SpoolFile::WriteLine(const char* text) {
    if (text == nullptr || !IsOpen()) return 0;
    const size_t length = StrLen(text);
    if (length > 0 && Write(text) != length) return 0;
    if (Write("\r\n") != 2) return 0;
    return length + 2;
}

uint32_t SpoolFile::Size() const {
    if (!IsOpen()) return 0;
    const int64_t size = file_.Size();
    if (size < 0) return 0;
    const uint64_t taken = static_cast<uint64_t>(size) + pending_.size();
    return static_cast<uint32_t>(taken & 0xFFFFFFFFu);
}

void SpoolFile::Close() {
    (void)Flush();  // a failed write stays readable through WriteFailure
    Discard();
}

void SpoolFile::Discard() {
    file_.Close();
    // The memory goes too: an idle session keeps no message buffer.
    std::string().swap(pending_);
}

void SpoolFile::Remove() {
    Discard();
    if (!name_.empty()) platform::DeleteFile(name_.c_str());
    name_.clear();
}
