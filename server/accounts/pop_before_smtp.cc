#include "server/accounts/pop_before_smtp.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/clock.h"
#include "platform/device_root.h"
#include "platform/file.h"
#include "platform/files.h"

#include "common/string_routines.h"

#include "server/support/time_value.h"

namespace {

// folder + address + ".pbs" into `path` (platform::kSystemPathBuffer bytes), with every ":"
// of an IPv6 address written as "_" (":" is no character of a file name on the device, and
// a record must stay one plain name). False when a text is null or the path does not fit.
bool RecordPath(const char* folder, const char* address, char* path) {
    if (folder == nullptr || address == nullptr) return false;
    static const char kEnding[] = ".pbs";
    const size_t folderLength = StrLen(folder);
    const size_t length = folderLength + StrLen(address) + sizeof kEnding - 1;
    if (length > platform::kMaxSystemPath) return false;
    StrCopy(path, folder);
    StrCat(path, address);
    for (char* c = path + folderLength; *c != 0; ++c) {
        if (*c == ':') *c = '_';
    }
    StrCat(path, kEnding);
    return true;
}

}  // namespace

PopBeforeSmtp::~PopBeforeSmtp() = default;

Outcome PopBeforeSmtp::Record(const char* folder, const char* address) {
    char path[platform::kSystemPathBuffer];
    if (!RecordPath(folder, address, path)) return Outcome::Permanent("record path not usable");
    platform::File record;
    // Truncating a file that is already empty need not touch its time; a renewal must.
    if (!record.Open(path, platform::File::Mode::CreateAlways) || !record.Close() ||
        !platform::SetLastWriteTime(path, platform::UnixSeconds())) {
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
    char path[platform::kSystemPathBuffer];
    if (!RecordPath(folder, address, path)) return false;
    // Only a file is a record: a folder of that name is no login, as on the device,
    // where a folder cannot be opened as a record.
    if (platform::GetAttributes(path) != platform::kAttributeNormal) return false;
    int64_t recordSeconds = 0;
    if (!platform::GetLastWriteTime(path, recordSeconds)) return false;
    if (IsLaterThan(FileTimeFromUnixSeconds(nowSeconds), FileTimeFromUnixSeconds(recordSeconds),
                    lifetime)) {
        platform::DeleteFile(path);
        return false;
    }
    return true;
}
