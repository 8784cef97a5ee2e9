// Operations on files and folders of the store by path (platform/store_path.h: a host path
// below the root, or a path relative to the root as config files write it). Every call
// returns failure as a value with errno set; none throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Whether the path names something (following symbolic links), a folder, or anything
// else that is there (a file). False too when the path is refused (platform::StorePath).
bool Exists(const char* path);
bool IsFolder(const char* path);
bool IsFile(const char* path);

// Deletes a file (unlink): refuses folders (EISDIR). A symbolic link is removed, not its
// target.
bool DeleteFile(const char* path);

// DeleteFile for the cleanup rounds: only a file that nobody holds an exclusive flock on
// (File::Mode::CreateNewLocked: a message being received, a lock file in use); such a
// file stays (false, errno EBUSY). The flock is held across the unlink.
bool DeleteUnlocked(const char* path);

// Renames atomically; never replaces an existing target (false, errno EEXIST).
bool MoveFileNoReplace(const char* fromPath, const char* toPath);

// Copies a file so that it appears whole under its final name: written under a hidden
// temporary name in the target's folder, flushed to storage, renamed into place without
// replacing (false with errno EEXIST when the target exists), then the folder flushed.
// The copy keeps the source's last-write time. On any failure no temporary file remains.
// The source may be open in this process. Hidden temporary names begin with ".~"; the
// temporary copy holds a flock while it is written, so a cleanup round never takes it.
bool CopyFileWhole(const char* fromPath, const char* toPath);

// `length` bytes of a file from `offset` on.
struct CopyRange {
    uint64_t offset = 0;
    uint64_t length = 0;
};

// Bytes that a copy gets at `offset` of the source, between what comes before and the rest,
// and ranges of the source the copy leaves out (ascending, not overlapping, none holding
// the insertion's offset inside it).
struct CopyInsertion {
    CopyInsertion() = default;
    CopyInsertion(uint64_t at, std::string_view inserted, std::vector<CopyRange> skip = {})
        : offset(at), bytes(inserted), skipped(std::move(skip)) {}

    uint64_t offset = 0;
    std::string_view bytes;
    std::vector<CopyRange> skipped;
};

// CopyFileWhole whose copy also has `insertion` (none when null) in it and lacks its
// skipped ranges; a source shorter than the insertion's offset or a range's end, or ranges
// out of order, fail the copy (errno EIO) and leave nothing behind.
bool CopyFileWhole(const char* fromPath, const char* toPath, const CopyInsertion* insertion);

// Creates one folder (its parent must exist), for its owner only (0700). True when
// created or already a folder.
bool CreateFolder(const char* path);

struct FolderEntry {
    std::string name;  // as stored on the host
    bool isFolder = false;
    uint64_t size = 0;
    int64_t lastWrite = 0;  // seconds since 1970 (UTC)
};

// Lists the entries of a folder, "." and ".." and the hidden temporary names of
// CopyFileWhole left out, in no particular order; callers pick what they need by name
// (EndsWith). False when the folder cannot be read (a missing folder gives false with errno
// ENOENT).
bool ListFolder(const char* folderPath, std::vector<FolderEntry>& entries);

// True when `name` is longer than `suffix` and ends with it (letter case counts).
bool EndsWith(const std::string& name, const char* suffix);

// True for a hidden temporary name of CopyFileWhole (it begins with ".~").
bool IsCopyTemporaryName(const char* name);

// Lists the files (never folders) directly in the folder `folderPath` that are
// left by writes under a temporary name: the hidden temporary copies of CopyFileWhole,
// and, when `suffix` is neither null nor empty, names that end with it (a longer name
// only; letter case counts). False as ListFolder.
bool ListTemporaryFiles(const char* folderPath, const char* suffix,
                        std::vector<FolderEntry>& entries);

// Last-write time of a file in seconds since 1970 (UTC). False when missing.
bool GetLastWriteTime(const char* path, int64_t& seconds);
// Sets the last-write time (tests and record files).
bool SetLastWriteTime(const char* path, int64_t seconds);

// Flushes a folder's entries to storage (after a rename or create that must survive).
bool SyncFolder(const char* path);

}  // namespace platform
