// LogFile: the viewer's log file, appended to at every flush of received lines and rotated
// when it has grown past the size limit. The name is a host path; rotation keeps the older
// generations beside it as "NAME.1" (the newest) ... "NAME.N" (the oldest), so that a log
// name such as "maillog.txt" gives "maillog.txt.1", "maillog.txt.2", ...: names that no
// program takes for an option and that sort with their log. Only on the receiver thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file.h"

// The most generations a log keeps besides the current file.
inline constexpr unsigned kMaxLogGenerations = 99;

class LogFile {
  public:
    enum class WriteResult {
        Written,      // appended; the file stays open
        Rotated,      // appended, then renamed to generation 1; the next write starts a new file
        OpenFailed,   // the file could not be opened or created: nothing written
        WriteFailed,  // the file is open but not every byte reached it
    };

    explicit LogFile(std::string hostPath);
    ~LogFile() = default;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Opens the file for appending, creating it when missing. True when it is open.
    bool Open();
    // Closes the file; a closed file stays closed.
    void Close();
    bool IsOpen() const { return file_.IsOpen(); }

    // Appends the bytes, opening the file first when it is closed, then rotates it when its
    // size is above `sizeLimit` bytes: each kept generation moves one up ("NAME.1" to
    // "NAME.2", ...), the one at `generations` (1..kMaxLogGenerations; others are taken
    // as the nearest) being replaced, and the file becomes "NAME.1". When renaming the file
    // itself fails it keeps its name and content and the test runs again after the next
    // write. Generations above `generations` (left by a larger setting) are not touched.
    WriteResult WriteLogFile(const char* bytes, size_t count, uint64_t sizeLimit,
                             unsigned generations);

    const std::string& Path() const { return path_; }
    // The name of generation `generation` (1 = the newest old one) of the log `path`:
    // `path` followed by "." and the number.
    static std::string GenerationName(const std::string& path, unsigned generation);

  private:
    std::string path_;
    platform::File file_;
};
