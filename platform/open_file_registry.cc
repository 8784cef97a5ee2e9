/*
 * Counts open descriptors per (device, inode) pair in one map guarded by one mutex. Registering
 * and checking rely on the caller's lock, which lets a caller make them one step with its own open
 * or unlink.
 */
#include "platform/open_file_registry.h"

#include <map>
#include <new>
#include <utility>

namespace platform {

namespace {

std::map<std::pair<uint64_t, uint64_t>, unsigned>& Table() {
    static std::map<std::pair<uint64_t, uint64_t>, unsigned> table;
    return table;
}

}  // namespace

std::mutex& OpenFileRegistryMutex() {
    static std::mutex mutex;
    return mutex;
}

bool RegisterOpenFileLocked(uint64_t device, uint64_t inode) {
    try {
        ++Table()[{device, inode}];
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// The caller must not hold the registry mutex here, since std::mutex is not recursive.
void UnregisterOpenFile(uint64_t device, uint64_t inode) {
    std::lock_guard<std::mutex> lock(OpenFileRegistryMutex());
    auto it = Table().find({device, inode});
    if (it == Table().end()) return;
    if (--it->second == 0) Table().erase(it);
}

bool IsFileHeldOpenLocked(uint64_t device, uint64_t inode) {
    return Table().count({device, inode}) != 0;
}

}  // namespace platform
