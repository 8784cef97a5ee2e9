// LogFile: the viewer's log file, appended to at every flush of received lines and renamed
// aside when it has grown past the size limit. The name is a host path; the rotated name
// replaces the first character of the file name (not of the folder part) by "-", so
// "maillog.txt" rotates to "-aillog.txt" in the same folder and one previous generation
// stays on disk. Only on the receiver thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file.h"

class LogFile {
  public:
    enum class WriteResult {
        Written,      // appended; the file stays open
        Rotated,      // appended, then renamed aside; the next write creates a new file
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

    // Appends the bytes, opening the file first when it is closed, then rotates it when
    // its size is above `sizeLimit` bytes. When the rename aside fails the file keeps its
    // name and content and the test runs again after the next write.
    WriteResult WriteLogFile(const char* bytes, size_t count, uint32_t sizeLimit);

    const std::string& Path() const { return path_; }
    // The rotated name of `path`: its file name's first character replaced by "-".
    static std::string RotatedName(const std::string& path);

  private:
    std::string path_;
    platform::File file_;
};
