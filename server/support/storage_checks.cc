/*
 * Compares a free-bytes figure with a watermark, using `value` both to take the limit in and to
 * give the figure back. The two checks differ only in where the figure comes from; the queries are
 * parameters, and the short overloads pass the platform's own.
 */
#include "server/support/storage_checks.h"

#include <cerrno>
#include <string>

#include "platform/store_path.h"
#include "platform/system_info.h"

namespace {

int CompareWithWatermark(bool known, uint64_t freeBytes, uint32_t& value) {
    if (!known) {
        value = 0;
        return 1;
    }
    // Tested before the narrowing cast below, which would report 5 GiB free as 1 GiB. So much
    // exceeds any 32-bit watermark, so no comparison is needed.
    if (freeBytes > 0xFFFFFFFFull) {
        value = 0xFFFFFFFFu;
        return 1;
    }
    if (value < freeBytes) {
        value = static_cast<uint32_t>(freeBytes);
        return 1;
    }
    return 0;
}

}  // namespace

int CheckFreeStorage(const char* folder, uint32_t& value, FreeStorageQuery query) {
    if (value == 0) return 1;
    const std::string path = platform::ConfiguredPath(folder);
    if (path.empty()) return 0;
    uint64_t freeBytes = 0;
    const bool known = query(path.c_str(), freeBytes);
    return CompareWithWatermark(known, freeBytes, value);
}

int CheckFreeStorage(const char* folder, uint32_t& value) {
    return CheckFreeStorage(folder, value, &platform::FreeStorage);
}

int CheckFreeMemory(uint32_t& value, FreeMemoryQuery query) {
    if (value == 0) return 1;
    uint64_t freeBytes = 0;
    const bool known = query(freeBytes);
    return CompareWithWatermark(known, freeBytes, value);
}

int CheckFreeMemory(uint32_t& value) { return CheckFreeMemory(value, &platform::AvailableMemory); }

bool IsOutOfStorage(int error) { return error == ENOSPC || error == EDQUOT; }
