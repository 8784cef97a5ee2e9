// The files this process holds open through platform::File, counted by device and inode,
// so that platform::DeleteFile can refuse to delete one (as the device's file system
// refuses to delete an open file). Thread safe: one process-wide mutex guards the table.
#pragma once

#include <cstdint>
#include <mutex>

namespace platform {

// The registry's lock. Held by File while it opens and registers a descriptor and by
// DeleteFile while it checks and unlinks, so that a file being opened cannot be deleted
// between its open() and its registration.
std::mutex& OpenFileRegistryMutex();

// Counts one more open of (device, inode). False when memory is short (nothing counted).
// The caller holds OpenFileRegistryMutex().
bool RegisterOpenFileLocked(uint64_t device, uint64_t inode);

// Counts one open fewer; the entry goes at 0. Takes the mutex itself.
void UnregisterOpenFile(uint64_t device, uint64_t inode);

// True while at least one File holds (device, inode). The caller holds the mutex.
bool IsFileHeldOpenLocked(uint64_t device, uint64_t inode);

}  // namespace platform
