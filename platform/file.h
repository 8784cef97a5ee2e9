// An open file, owned: the descriptor is closed when the object ends. A file that must not
// be taken away while it is in use (a message being received, a lock file) is made with
// CreateNewLocked: it carries an exclusive flock for as long as it is open, and the cleanup
// rounds delete only files nobody holds that way (platform::DeleteUnlocked).
// Only on the owning thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

class File {
  public:
    enum class Mode {
        ReadExisting,       // read; the file must exist
        ReadWriteExisting,  // read and write; the file must exist
        CreateAlways,       // read and write; created, or truncated when it exists
        CreateNew,          // read and write; fails (errno EEXIST) when the name exists
        CreateNewLocked,    // CreateNew, holding an exclusive flock on the new file
        AppendAlways,       // write at the end; created when missing
    };

    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens a path of the store (platform/store_path.h). False with errno set (EISDIR for a
    // folder). A file it creates is readable by its owner only (0600). An open file is
    // closed first.
    bool Open(const char* path, Mode mode);
    // Opens a host path as it stands, also outside the root (the viewer's own files).
    bool OpenHost(const std::string& hostPath, Mode mode);

    bool IsOpen() const { return fd_ >= 0; }
    int Descriptor() const { return fd_; }

    // Takes an exclusive flock on the open file, waiting while another descriptor holds one;
    // it goes with Close. For a file written under a temporary name that a cleanup round
    // must leave alone (platform::DeleteUnlocked).
    bool Lock();

    // Bytes read (0 at the end of the file), or -1 on error. Retries on EINTR.
    long Read(void* buffer, size_t size);
    // True when every byte was written.
    bool WriteAll(const void* data, size_t size);
    // Moves the position by delta bytes from the current one. False on error.
    bool SeekRelative(int64_t delta);
    bool SeekTo(int64_t position);
    // The file's size in bytes, or -1 on error.
    int64_t Size() const;
    // Flushes the file's data to storage.
    bool Sync();
    // Closes and reports whether the close succeeded. Closing a closed file is true.
    bool Close();

  private:
    bool Adopt(int fd);
    int fd_ = -1;
};

}  // namespace platform
