#include "server/delivery/deliver_message.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"

#include "common/key_value_file.h"
#include "common/string_routines.h"

#include "server/log/syslog_client.h"
#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"
#include "server/support/file_lines.h"

#include "server/delivery/alias_file.h"
#include "server/delivery/delivery_paths.h"

namespace {

void LogAddress(SyslogClient& log, const char* format, const char* address, unsigned severity) {
    char line[512];
    std::snprintf(line, sizeof line, format, address);
    log.Log(line, severity);
}

bool IsAliasFile(const char* homeFolder, const char* address, std::string& path) {
    if (!MailboxPath(homeFolder, address, path)) {
        return false;
    }
    uint32_t attributes = FileAttributes(path.c_str());
    return attributes != platform::kAttributeMissing &&
           (attributes & platform::kAttributeFolder) == 0;
}

// Removes the local recipients that still name alias files once expansion has given up,
// so that the others still get the message: a recipient that is an alias file cannot
// hold a copy, and its failure would undo the whole delivery.
bool DropAliasEntries(const char* homeFolder, KeyValueFile& local) {
    std::string path;
    const char* entry = local.First();
    while (entry != nullptr) {
        if (IsAliasFile(homeFolder, entry, path)) {
            std::string key(entry);
            if (!local.Remove(key.c_str())) {
                return false;
            }
            entry = local.First();  // the removal moved every entry
        } else {
            entry = local.Next(entry);
        }
    }
    return true;
}

// Replaces every local recipient that names an alias file by the addresses in it, until
// none is left or the step limit strikes. False when an alias file cannot be read or the
// tables cannot be changed: its addresses would be lost without a word.
bool ExpandAliases(const char* homeFolder, KeyValueFile& local, KeyValueFile& remote,
                   SyslogClient& log) {
    std::string path;
    unsigned steps = 0;
    const char* entry = local.First();
    while (entry != nullptr) {
        if (steps >= kAliasStepLimit) {
            log.Log("alias loop found. some recipients dropped from recipient list.",
                    kSeverityError);
            return DropAliasEntries(homeFolder, local);
        }
        if (IsAliasFile(homeFolder, entry, path)) {
            std::string key(entry);
            if (!local.Remove(key.c_str())) {
                return false;
            }
            if (!ReadAliasFile(path.c_str(), local, remote)) {
                char line[512];
                std::snprintf(line, sizeof line, "alias file read failed: %s (%s)", path.c_str(),
                              std::strerror(errno));
                log.Log(line, kSeverityError);
                return false;
            }
            entry = local.First();
        } else {
            entry = local.Next(entry);
        }
        ++steps;
    }
    return true;
}

bool SamePathIgnoringCase(const std::string& a, const std::string& b) {
    return StrICmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace

bool DeliverMessage(const char* messagePath, KeyValueFile& localRecipients,
                    KeyValueFile& remoteRecipients, SyslogClient& log) {
    if (messagePath == nullptr || messagePath[0] == '\0') {
        return false;
    }
    const char* homeFolder = Settings().Get("HOMEDIR");
    const char* queueFolder = Settings().Get("QUEUEDIR");
    if (homeFolder == nullptr || queueFolder == nullptr ||
        FileAttributes(messagePath) == platform::kAttributeMissing) {
        return false;
    }
    const char* fileName = MessageFileName(messagePath);
    if (fileName[0] == '\0') {
        return false;  // a folder, not a message file
    }

    if (!ExpandAliases(homeFolder, localRecipients, remoteRecipients, log)) {
        return false;
    }

    // The index goes into place before the copy: a reader that finds an index without
    // its message knows the entry is still being written or undone.
    std::string indexPath;
    std::string queuePath;
    bool queued = false;
    if (!remoteRecipients.IsEmpty()) {
        if (!QueueIndexPath(queueFolder, fileName, indexPath) ||
            !QueueCopyPath(queueFolder, fileName, queuePath) ||
            FileAttributes(indexPath.c_str()) != platform::kAttributeMissing) {
            return false;  // an index of that name belongs to another message
        }
        if (!remoteRecipients.Save(indexPath.c_str())) {
            // Save may fail after the rename (the folder flush); the index was not
            // there before, so whatever is there now is this delivery's.
            platform::DeleteFile(indexPath.c_str());
            return false;
        }
        if (!platform::CopyFileWhole(messagePath, queuePath.c_str())) {
            platform::DeleteFile(indexPath.c_str());
            return false;
        }
        queued = true;
        log.Log("queing remote delivery file.", kSeverityDebug);
    }

    // Only the copies made here are undone: a file of the same name that was there
    // before belongs to an earlier message.
    std::vector<std::string> made;
    std::string copyPath;
    bool failed = false;
    for (const char* entry = localRecipients.First(); entry != nullptr;
         entry = localRecipients.Next(entry)) {
        if (!MailboxCopyPath(homeFolder, entry, fileName, copyPath)) {
            failed = true;
            break;
        }
        // Two addresses may name one mailbox ("postmaster" and "postmaster@ME"); it
        // holds one copy.
        bool already = false;
        for (const std::string& path : made) {
            already = already || SamePathIgnoringCase(path, copyPath);
        }
        if (!already) {
            if (!platform::CopyFileWhole(messagePath, copyPath.c_str())) {
                failed = true;
                break;
            }
            made.push_back(copyPath);
        }
        LogAddress(log, "delivery to (%s).", entry, kSeverityInfo);
    }
    if (!failed) {
        return true;
    }

    if (queued) {
        platform::DeleteFile(indexPath.c_str());
        platform::DeleteFile(queuePath.c_str());
    }
    for (const std::string& path : made) {
        platform::DeleteFile(path.c_str());
    }
    for (const char* entry = localRecipients.First(); entry != nullptr;
         entry = localRecipients.Next(entry)) {
        LogAddress(log, "delivery failed. delete message file for (%s).", entry, kSeverityInfo);
    }
    return false;
}
