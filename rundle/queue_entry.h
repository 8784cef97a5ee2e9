// QueueEntry: the files of one queued message as the server leaves them in QUEUEDIR (the
// message copy "QUEUEDIR" + name, the recipient index "QUEUEDIR" + "index\" + name) and
// the retry state that rundle keeps beside them ("QUEUEDIR" + name + ".state"). Every
// rewrite appears whole: written under a temporary name, flushed to storage, then renamed
// over the old file. Only the holder of the entry's lock (EntryLock, an flock on the
// message copy) may change the files. Belongs to one thread.
#pragma once

#include <cstdint>
#include <string>

class KeyValueFile;

// The ending of the state file beside an entry.
constexpr const char* kStateEnding = ".state";
// The ending of the lock files that earlier versions of rundle kept beside an entry.
constexpr const char* kLockEnding = ".lock";

// The message id of a queue or spool file name: the name without ".txt".
std::string MessageId(const std::string& name);

class QueueEntry {
  public:
    // Forms the paths of entry `name` in `queueFolder` (system form, ending with a
    // separator). False when the name is empty, ".", "..", holds a separator, ends in
    // KeyValueFile::kTempSuffix (an index still being written), is too long for the names
    // of its files (NAME_MAX), or the folder lies outside the root.
    bool Set(const std::string& queueFolder, const std::string& name);

    const std::string& Name() const { return name_; }
    // The message id the log lines about the entry begin with: the name without ".txt".
    std::string Id() const { return MessageId(name_); }
    const std::string& CopyPath() const { return copyPath_; }
    const std::string& IndexPath() const { return indexPath_; }
    const std::string& StatePath() const { return statePath_; }

    bool HasCopy() const;
    bool HasIndex() const;
    // Seconds since the message copy (or, without one, the index) was last written: the
    // copy keeps the time the message was received. -1 when neither exists.
    int64_t AgeSeconds(int64_t now) const;
    // When the message copy was last written (the time it was queued), in seconds since
    // 1970 with the fraction the file system keeps; 0 when there is no copy.
    double QueuedAt() const;

    // Loads the recipient index into `recipients` (one address per key). An empty index
    // gives an empty table and true. False when the index cannot be read.
    bool LoadRecipients(KeyValueFile& recipients) const;
    // Replaces the index with `recipients`, atomically. False when it could not be
    // written; the old index is then still in place.
    bool SaveRecipients(const KeyValueFile& recipients) const;

    // Reads the envelope sender from the copy's first line "Return-Path: <sender>"
    // ("" for the null sender). False when the copy cannot be read or its first line has
    // another form.
    bool ReadSender(std::string& sender) const;

    // The retry state: an empty table when there is none yet.
    bool LoadState(KeyValueFile& state) const;
    bool SaveState(const KeyValueFile& state) const;

    // Deletes the copy first, then the index and the state, so that a crash in between
    // leaves at most an index without its copy, which expires. False when the copy or
    // the index is still there afterwards. With `flush` the queue folder and the index
    // folder are flushed to storage; without, the caller flushes them (SyncFolders) before
    // it relies on the entry being gone for good.
    bool Remove(bool flush = true) const;

    // Flushes the queue folder `queueFolder` and its index folder to storage.
    static bool SyncFolders(const std::string& queueFolder);
    // Deletes the "*.lock" files that earlier versions of rundle left directly in the queue
    // folder (the lock is an flock on the message copy now, which leaves no file); a name
    // that is itself a queue entry (it has an index) stays. Returns how many went.
    static size_t RemoveOldLockFiles(const std::string& queueFolder);

  private:
    bool Replace(const KeyValueFile& table, const std::string& target,
                 const std::string& hostTarget) const;

    std::string queueFolder_;
    std::string name_;
    std::string copyPath_;
    std::string indexPath_;
    std::string statePath_;
    std::string tempPath_;
    // The host paths of the copy, the index, the state and the temporary file ("" where
    // the path cannot be mapped).
    std::string hostCopy_;
    std::string hostIndex_;
    std::string hostState_;
    std::string hostTemp_;
};
