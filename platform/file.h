// An open file, owned: the descriptor is closed when the object ends. Files opened here
// are registered as held open by this process, so that platform::DeleteFile refuses to
// delete them (as the device's file system does). Only on the owning thread.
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
                            // (the name taken as given: HostPathForNewName)
        AppendAlways,       // write at the end; created when missing
    };

    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens a path in system form (mapped below the device root). False with errno set
    // (EISDIR for a folder). A file it creates is readable by its owner only (0600).
    // An open file is closed first.
    bool Open(const char* systemPath, Mode mode);
    // Opens a host path as it stands (for programs whose files are not on the device).
    bool OpenHost(const std::string& hostPath, Mode mode);

    bool IsOpen() const { return fd_ >= 0; }
    int Descriptor() const { return fd_; }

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
    uint64_t device_ = 0;
    uint64_t inode_ = 0;
};

}  // namespace platform
