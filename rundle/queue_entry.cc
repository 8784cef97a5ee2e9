#include "rundle/queue_entry.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.h"
#include "platform/files.h"
#include "platform/store_path.h"

#include "common/key_value_file.h"

#include "server/support/file_lines.h"
#include "server/delivery/delivery_paths.h"

namespace {

constexpr const char* kTempEnding = ".new";
constexpr size_t kMaxSender = 256;

bool EndsWith(const std::string& text, const char* ending) {
    const size_t n = std::strlen(ending);
    return text.size() >= n && text.compare(text.size() - n, n, ending) == 0;
}

std::string FolderOf(const std::string& path) {
    const size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

// The host path of one of an entry's files, looked at as it stands. "" when the path lies
// outside the root.
std::string EntryHostPath(const std::string& path) {
    std::string host;
    if (!platform::StorePath(path.c_str(), host)) host.clear();
    return host;
}

// Whether a plain file stands at `hostPath` (its facts in `info`).
bool FileExists(const std::string& hostPath, struct stat& info) {
    return !hostPath.empty() && stat(hostPath.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool FileExists(const std::string& hostPath) {
    struct stat info {};
    return FileExists(hostPath, info);
}

}  // namespace

std::string MessageId(const std::string& name) {
    constexpr const char* kEnding = ".txt";
    return EndsWith(name, kEnding) && name.size() > std::strlen(kEnding)
               ? name.substr(0, name.size() - std::strlen(kEnding))
               : name;
}

bool QueueEntry::Set(const std::string& queueFolder, const std::string& name) {
    // Every file of the entry must have a name the file system takes: the name with the
    // longest ending the entry's files get (the state file's, or the index's while
    // KeyValueFile writes it).
    const size_t longestEnding =
        std::max(std::strlen(kStateEnding), std::strlen(KeyValueFile::kTempSuffix));
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of("\\/") != std::string::npos ||
        EndsWith(name, KeyValueFile::kTempSuffix) || name.size() + longestEnding > NAME_MAX) {
        return false;
    }
    std::string copy;
    std::string index;
    if (!QueueCopyPath(queueFolder.c_str(), name.c_str(), copy) ||
        !QueueIndexPath(queueFolder.c_str(), name.c_str(), index)) {
        return false;
    }
    const std::string temp = copy + kTempEnding;
    queueFolder_ = queueFolder;
    name_ = name;
    copyPath_ = copy;
    indexPath_ = index;
    statePath_ = copy + kStateEnding;
    tempPath_ = temp;
    // Checked once that they stay below the root.
    hostCopy_ = EntryHostPath(copyPath_);
    hostIndex_ = EntryHostPath(indexPath_);
    hostState_ = EntryHostPath(statePath_);
    hostTemp_ = EntryHostPath(tempPath_);
    return true;
}

bool QueueEntry::HasCopy() const { return FileExists(hostCopy_); }

bool QueueEntry::HasIndex() const { return FileExists(hostIndex_); }

int64_t QueueEntry::AgeSeconds(int64_t now) const {
    struct stat info {};
    if (!FileExists(hostCopy_, info) && !FileExists(hostIndex_, info)) return -1;
    const int64_t written = static_cast<int64_t>(info.st_mtim.tv_sec);
    return now > written ? now - written : 0;
}

double QueueEntry::QueuedAt() const {
    struct stat info {};
    if (!FileExists(hostCopy_, info)) return 0;
    return static_cast<double>(info.st_mtim.tv_sec) +
           static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

bool QueueEntry::LoadRecipients(KeyValueFile& recipients) const {
    recipients.Clear();
    struct stat info {};
    if (!FileExists(hostIndex_, info)) return false;
    if (info.st_size == 0) return true;  // every recipient done; Load refuses empty files
    return recipients.LoadHost(hostIndex_);
}

bool QueueEntry::Replace(const KeyValueFile& table, const std::string& target,
                         const std::string& hostTarget) const {
    if (hostTemp_.empty() || hostTarget.empty()) return false;
    // Save never replaces a file, so it writes the temporary name; a left-over one from
    // a copy that crashed goes first. The rename then swaps the new file in at once.
    if (FileExists(hostTemp_)) unlink(hostTemp_.c_str());
    if (!table.Save(tempPath_.c_str())) return false;
    if (std::rename(hostTemp_.c_str(), hostTarget.c_str()) != 0) {
        unlink(hostTemp_.c_str());
        return false;
    }
    return platform::SyncFolder(FolderOf(target).c_str());
}

bool QueueEntry::SaveRecipients(const KeyValueFile& recipients) const {
    return Replace(recipients, indexPath_, hostIndex_);
}

bool QueueEntry::ReadSender(std::string& sender) const {
    platform::File copy;
    if (hostCopy_.empty() || !copy.OpenHost(hostCopy_, platform::File::Mode::ReadExisting)) {
        return false;
    }
    char line[kMaxSender + 32];
    if (ReadFileLine(copy, line, sizeof line - 1) == nullptr) return false;
    const size_t length = std::strlen(line);
    constexpr char kPrefix[] = "Return-Path: <";
    constexpr size_t kPrefixLength = sizeof kPrefix - 1;
    if (length < kPrefixLength + 1 || std::strncmp(line, kPrefix, kPrefixLength) != 0 ||
        line[length - 1] != '>' || length - kPrefixLength - 1 > kMaxSender) {
        return false;
    }
    sender.assign(line + kPrefixLength, length - kPrefixLength - 1);
    return sender.find_first_of("<> \t") == std::string::npos;
}

bool QueueEntry::LoadState(KeyValueFile& state) const {
    state.Clear();
    struct stat info {};
    if (!FileExists(hostState_, info)) return true;
    if (info.st_size == 0) return true;
    return state.LoadHost(hostState_);
}

bool QueueEntry::SaveState(const KeyValueFile& state) const {
    return Replace(state, statePath_, hostState_);
}

bool QueueEntry::Remove(bool flush) const {
    // A name that is not there is not deleted: looking for it in every spelling would read
    // through the whole folder.
    bool failed = false;
    const std::pair<const std::string*, const std::string*> files[] = {{&copyPath_, &hostCopy_},
                                                                       {&indexPath_, &hostIndex_},
                                                                       {&statePath_, &hostState_},
                                                                       {&tempPath_, &hostTemp_}};
    // The files are unlinked as named, not through platform::DeleteFile: only the holder of
    // the entry's lock opens them, so none can be open here, and DeleteFile would hold the
    // process-wide lock of open files while the file system frees the copy's blocks, making
    // every other conversation wait to open its message.
    for (const auto& [path, host] : files) {
        if (FileExists(*host) && unlink(host->c_str()) != 0 && errno != ENOENT) failed = true;
    }
    if (flush) SyncFolders(queueFolder_);
    return !failed || (!HasCopy() && !HasIndex());
}

size_t QueueEntry::RemoveOldLockFiles(const std::string& queueFolder) {
    std::vector<platform::FolderEntry> found;
    if (!platform::ListFolder(queueFolder.c_str(), found)) return 0;
    size_t removed = 0;
    for (const platform::FolderEntry& e : found) {
        if (e.isFolder || !EndsWith(e.name, kLockEnding)) continue;
        const std::string index = EntryHostPath(queueFolder + "index/" + e.name);
        const std::string lock = EntryHostPath(queueFolder + e.name);
        if (lock.empty() || index.empty() || FileExists(index)) continue;
        if (unlink(lock.c_str()) == 0) ++removed;
    }
    return removed;
}

bool QueueEntry::SyncFolders(const std::string& queueFolder) {
    const std::string index = queueFolder + "index/";
    const bool queueSynced = platform::SyncFolder(queueFolder.c_str());
    return platform::SyncFolder(index.c_str()) && queueSynced;
}
