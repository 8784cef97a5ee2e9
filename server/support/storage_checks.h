// Watermark tests of free storage and free memory. The SMTP service refuses mail with
// CheckFreeStorage when storage runs low; the postmaster letter prints both figures.
// Thread safe.
//
// On entry `value` is a watermark in bytes; a watermark of 0 turns the test off (1, value
// stays 0). Otherwise the free amount must exceed the watermark: then the result is 1 and
// `value` the free amount, 0xFFFFFFFF when 4 GiB or more are free; a free amount at or
// below the watermark gives 0 and leaves the watermark. A figure that cannot be had
// passes: 1 with value 0.
#pragma once

#include <cstdint>

// The source of a figure: true with the bytes, false when it cannot be had.
using FreeStorageQuery = bool (*)(const char* systemPath, uint64_t& bytes);
using FreeMemoryQuery = bool (*)(uint64_t& bytes);

// Free storage on the volume of `folder` (system form). A null folder, or one that does
// not map below the device root, gives 0 unless the test is off.
int CheckFreeStorage(const char* folder, uint32_t& value);
// The same with the figure taken from `query` (tests).
int CheckFreeStorage(const char* folder, uint32_t& value, FreeStorageQuery query);

// Memory available to new work.
int CheckFreeMemory(uint32_t& value);
int CheckFreeMemory(uint32_t& value, FreeMemoryQuery query);

// True for the errors of a write that found storage or inodes exhausted (ENOSPC, EDQUOT):
// the mail may be offered again later.
bool IsOutOfStorage(int error);
