// Operations on files and folders by name, in system form (mapped below the device root).
// Every call returns failure as a value with errno set; none throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Attribute bits as the device reports them.
constexpr uint32_t kAttributeMissing = 0xFFFFFFFF;
constexpr uint32_t kAttributeFolder = 0x10;
constexpr uint32_t kAttributeNormal = 0x80;

// kAttributeFolder for a folder, kAttributeNormal for a file, kAttributeMissing when the
// name does not exist or cannot be mapped.
uint32_t GetAttributes(const char* systemPath);

// Deletes a file. Refuses (false, errno EBUSY) a file that this process holds open through
// platform::File, and refuses folders (EISDIR). A symbolic link is removed, not its target.
bool DeleteFile(const char* systemPath);

// Renames atomically; never replaces an existing target (false, errno EEXIST).
bool MoveFileNoReplace(const char* fromSystemPath, const char* toSystemPath);

// Copies a file so that it appears whole under its final name: written under a hidden
// temporary name in the target's folder, flushed to storage, renamed into place without
// replacing (false with errno EEXIST when the target exists), then the folder flushed.
// The copy keeps the source's last-write time. On any failure no temporary file remains.
// The source may be open in this process. Hidden temporary names begin with ".~".
// The target's last component is a name the server made and is taken as given
// (HostPathForNewName).
bool CopyFileWhole(const char* fromSystemPath, const char* toSystemPath);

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
bool CopyFileWhole(const char* fromSystemPath, const char* toSystemPath,
                   const CopyInsertion* insertion);

// Creates one folder (its parent must exist), for its owner only (0700). True when
// created or already a folder.
bool CreateFolder(const char* systemPath);

struct FolderEntry {
    std::string name;  // as stored on the host
    bool isFolder = false;
    uint64_t size = 0;
    int64_t lastWrite = 0;  // seconds since 1970 (UTC)
};

// Lists the folder named by all but the last component; the last component is a pattern
// in which "*" matches any run and "?" one character, letters compared ignoring A-Z case;
// "*.*" matches every name. "." and ".." and the hidden temporary names of CopyFileWhole
// are never listed. Entries come in no particular order. False when the folder cannot be
// read (a missing folder gives false with errno ENOENT).
bool ListFolder(const char* patternSystemPath, std::vector<FolderEntry>& entries);

// True for a hidden temporary name of CopyFileWhole (it begins with ".~").
bool IsCopyTemporaryName(const char* name);

// Lists the files (never folders) directly in the folder `folderSystemPath` that are
// left by writes under a temporary name: the hidden temporary copies of CopyFileWhole,
// and, when `suffix` is neither null nor empty, names that end with it (a longer name
// only; letter case counts). False as ListFolder.
bool ListTemporaryFiles(const char* folderSystemPath, const char* suffix,
                        std::vector<FolderEntry>& entries);

// True when the name matches the pattern (the rule of ListFolder).
bool MatchesPattern(const char* name, const char* pattern);

// Last-write time of a file in seconds since 1970 (UTC). False when missing.
bool GetLastWriteTime(const char* systemPath, int64_t& seconds);
// Sets the last-write time (tests and record files).
bool SetLastWriteTime(const char* systemPath, int64_t seconds);

// Flushes a folder's entries to storage (after a rename or create that must survive).
bool SyncFolder(const char* systemPath);

}  // namespace platform
