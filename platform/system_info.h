// Free memory and free storage figures. Thread safe.
#pragma once

#include <cstdint>

namespace platform {

// Bytes of memory available to new work (MemAvailable). False when it cannot be read.
bool AvailableMemory(uint64_t& bytes);

// Bytes free to this user on the volume that holds a path of the store (statvfs).
// False when the query fails.
bool FreeStorage(const char* path, uint64_t& bytes);

// The figure as the device's 32-bit fields show it: 0xFFFFFFFF for 4 GiB or more.
inline uint32_t CapTo32(uint64_t value) {
    return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

// The host name of the machine, or "localhost" when it cannot be had.
const char* HostName();

}  // namespace platform
