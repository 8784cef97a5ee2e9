// Reading text lines from an open file.
// Only on the thread that owns the file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file.h"

// Reads one line at the file's position into `buffer` (room for size + 1 bytes) without
// its line end, and leaves the position after that line end. CR LF, CR alone and LF alone
// each end one line, also when CR and LF fall on either side of a read. A line longer than
// `size` bytes comes back in pieces of `size` bytes. Returns `buffer`, or null at the end
// of the file, on a read error, or when size is below 2.
char* ReadFileLine(platform::File& file, char* buffer, size_t size);
