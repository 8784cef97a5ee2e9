#include "server/accounts/pop_before_smtp.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/files.h"
#include "platform/store_path.h"

#include "server/support/time_value.h"

namespace {

// folder + address + ".pbs" into `path`, with every ":" of an IPv6 address written as "_"
// (records keep the names they have always had, and a record stays one plain name). False
// when a text is null or the path would leave the root.
bool RecordPath(const char* folder, const char* address, std::string& path) {
    if (folder == nullptr || address == nullptr) return false;
    std::string name = address;
    for (char& c : name) {
        if (c == ':') c = '_';
    }
    path = std::string(folder) + name + ".pbs";
    std::string host;
    return platform::StorePath(path.c_str(), host);
}

}  // namespace

PopBeforeSmtp::~PopBeforeSmtp() = default;

Outcome PopBeforeSmtp::Record(const char* folder, const char* address) {
    std::string path;
    if (!RecordPath(folder, address, path)) return Outcome::Permanent("record path not usable");
    platform::File record;
    // Truncating a file that is already empty need not touch its time; a renewal must.
    if (!record.Open(path.c_str(), platform::File::Mode::CreateAlways) || !record.Close() ||
        !platform::SetLastWriteTime(path.c_str(), platform::UnixSeconds())) {
        const int error = errno;
        return Outcome::Temporary(error != 0 ? std::strerror(error) : "record not written");
    }
    return Outcome::Success();
}

bool PopBeforeSmtp::Check(const char* folder, const char* address, uint32_t lifetime) {
    return CheckAt(folder, address, lifetime, platform::UnixSeconds());
}

bool PopBeforeSmtp::CheckAt(const char* folder, const char* address, uint32_t lifetime,
                            int64_t nowSeconds) {
    std::string path;
    if (!RecordPath(folder, address, path)) return false;
    // Only a file is a record: a folder of that name is no login.
    if (!platform::IsFile(path.c_str())) return false;
    int64_t recordSeconds = 0;
    if (!platform::GetLastWriteTime(path.c_str(), recordSeconds)) return false;
    if (IsLaterThan(FileTimeFromUnixSeconds(nowSeconds), FileTimeFromUnixSeconds(recordSeconds),
                    lifetime)) {
        platform::DeleteFile(path.c_str());
        return false;
    }
    return true;
}
