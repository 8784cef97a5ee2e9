#include "server/support/file_lines.h"

#include "platform/files.h"

char* ReadFileLine(platform::File& file, char* buffer, size_t size) {
    if (size < 2 || buffer == nullptr) return nullptr;
    const long got = file.Read(buffer, size);
    if (got <= 0) return nullptr;
    const size_t count = static_cast<size_t>(got);

    size_t end = 0;
    while (end < count && buffer[end] != '\r' && buffer[end] != '\n') ++end;
    if (end == count) {
        // No line end among the bytes read: a piece of a long line, or the last line.
        buffer[count] = '\0';
        return buffer;
    }

    size_t next = end + 1;  // first byte after the line end
    if (buffer[end] == '\r') {
        if (next < count) {
            if (buffer[next] == '\n') ++next;
        } else {
            // The CR was the last byte read. Its LF, if any, is the next byte in the file;
            // consume it here, or it would read as an extra empty line (a 997-byte line
            // read 998 bytes at a time would otherwise end a header early).
            char peek;
            const long more = file.Read(&peek, 1);
            if (more == 1 && peek != '\n' && !file.SeekRelative(-1)) return nullptr;
        }
    }
    buffer[end] = '\0';
    if (next < count && !file.SeekRelative(-static_cast<int64_t>(count - next))) return nullptr;
    return buffer;
}
