#include "server/delivery/deliver_message.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/store_path.h"

#include "common/key_value_file.h"
#include "common/log_events.h"
#include "common/string_routines.h"

#include "server/log/log_value.h"
#include "server/log/syslog_client.h"
#include "server/support/file_lines.h"
#include "server/support/storage_checks.h"
#include "server/runtime/config.h"
#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"
#include "server/delivery/alias_file.h"
#include "server/delivery/delivery_paths.h"

namespace {

// A message's id: its file name without ".txt".
std::string MessageId(const char* fileName) {
    std::string id(fileName);
    if (id.size() >= 4 && StrICmp(id.c_str() + id.size() - 4, ".txt") == 0)
        id.resize(id.size() - 4);
    return id;
}

// The lines of one delivery go to `log` with the message's id in front.
struct DeliveryLog {
    SyslogClient& log;
    std::string id;

    void Line(const char* text, unsigned severity) { log.LogFor(id.c_str(), text, severity); }
    void Address(const char* format, const char* address, unsigned severity) {
        char line[512];
        std::snprintf(line, sizeof line, format, address);
        Line(line, severity);
    }
};

// A recipient table that could not be changed, judged by the errno it left.
Outcome TableFailure() {
    return DeliveryOutcomeOfError(errno, "recipient table cannot be changed");
}

bool IsAliasFile(const char* homeFolder, const char* address, std::string& path) {
    if (!MailboxPath(homeFolder, address, path)) {
        return false;
    }
    return platform::IsFile(path.c_str());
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
// none is left or the step limit strikes. Fails when an alias file cannot be read or the
// tables cannot be changed: its addresses would be lost without a word.
Outcome ExpandAliases(const char* homeFolder, KeyValueFile& local, KeyValueFile& remote,
                      DeliveryLog& log) {
    std::string path;
    unsigned steps = 0;
    const char* entry = local.First();
    while (entry != nullptr) {
        if (steps >= kAliasStepLimit) {
            log.Line("alias loop found. some recipients dropped from recipient list.",
                     kSeverityError);
            if (!DropAliasEntries(homeFolder, local)) return TableFailure();
            return Outcome::Success();
        }
        if (IsAliasFile(homeFolder, entry, path)) {
            std::string key(entry);
            if (!local.Remove(key.c_str())) {
                return TableFailure();
            }
            if (const Outcome read = ReadAliasFile(path.c_str(), local, remote); read.Failed()) {
                char line[512];
                std::snprintf(line, sizeof line, "alias file read failed: %s (%s)",
                              platform::ConfigForm(path).c_str(), read.Reason().c_str());
                log.Line(line, kSeverityError);
                return read.Within("alias file read failed");
            }
            entry = local.First();
        } else if (const char* target = BuiltInAliasTarget(entry);
                   target != nullptr && MailboxPath(homeFolder, entry, path) &&
                   !platform::Exists(path.c_str())) {
            // No mailbox or alias file of that name: the built-in alias stands in.
            const std::string key(entry);
            const std::string address = std::string(target) + "@" + CurrentConfig().me;
            if (!local.Remove(key.c_str()) || !local.Set(address.c_str(), "")) {
                return TableFailure();
            }
            entry = local.First();
        } else {
            entry = local.Next(entry);
        }
        ++steps;
    }
    return Outcome::Success();
}

// Logs at error why a file of a delivery could not be written into its folder, naming
// the folder (system form and host path) and the reason, and returns the outcome for it:
// the admin must hear of a folder that refuses the server while the sender is asked to
// try again, and of one that makes the server refuse the message.
Outcome LogWriteFailure(DeliveryLog& log, const char* what, const std::string& filePath,
                        int error) {
    const char* why = error != 0 ? std::strerror(error) : "path not usable";
    const Outcome result =
        DeliveryOutcomeOfError(error, std::string(what) + " cannot be written: " + why);
    const size_t separator = filePath.find_last_of("\\/");
    std::string folder = filePath;
    folder.resize(separator == std::string::npos ? 0 : separator + 1);
    std::string host;
    const bool mapped = platform::StorePath(folder.c_str(), host);
    char line[SyslogClient::kMaxDatagram];
    std::snprintf(
        line, sizeof line, "%s %s (%s) cannot be written: %s; %s", what,
        platform::ConfigForm(folder).c_str(), mapped ? host.c_str() : "-", why,
        result.IsPermanent() ? "the message is refused." : "the sender is asked to try again.");
    log.Line(line, kSeverityError);
    return result;
}

bool SamePathIgnoringCase(const std::string& a, const std::string& b) {
    return StrICmp(a.c_str(), b.c_str()) == 0;
}

// The queue entry of one delivery: where its two files go, and whether they were made.
struct QueuePart {
    std::string indexPath;
    std::string copyPath;
    bool made = false;
};

// Writes the queue entry for the remote recipients. The index goes into place before the
// copy: a reader that finds an index without its message knows the entry is still being
// written or undone. Succeeds when it is in place; otherwise nothing of the entry is left
// and the outcome says why: permanent when a path cannot be formed or an index of that name
// exists (it belongs to another message), else the outcome of the failed write's errno.
Outcome QueueRemotePart(const char* messagePath, const char* queueFolder, const char* fileName,
                        const KeyValueFile& remote, QueuePart& queue, DeliveryLog& log,
                        const platform::CopyInsertion* insertion) {
    if (!QueueIndexPath(queueFolder, fileName, queue.indexPath) ||
        !QueueCopyPath(queueFolder, fileName, queue.copyPath) ||
        platform::Exists(queue.indexPath.c_str())) {
        return Outcome::Permanent("queue entry cannot be made", 552);
    }
    errno = 0;
    if (!remote.Save(queue.indexPath.c_str())) {
        const int error = errno;
        // Save may fail after the rename (the folder flush); the index was not there
        // before, so whatever is there now is this delivery's.
        platform::DeleteFile(queue.indexPath.c_str());
        return LogWriteFailure(log, "queue folder", queue.indexPath, error);
    }
    errno = 0;
    if (!platform::CopyFileWhole(messagePath, queue.copyPath.c_str(), insertion)) {
        const int error = errno;
        platform::DeleteFile(queue.indexPath.c_str());
        return LogWriteFailure(log, "queue folder", queue.copyPath, error);
    }
    queue.made = true;
    log.Line("queing remote delivery file.", kSeverityDebug);
    return Outcome::Success();
}

// Puts a copy of the message into the mailbox of every local recipient; two addresses
// that name one mailbox ("postmaster" and "postmaster@ME") share its one copy. `made`
// collects the copies made here. Succeeds when every copy is made; at the first copy that
// cannot be made, a permanent failure (no path) or the outcome of the failed copy's errno.
Outcome CopyToMailboxes(const char* messagePath, const char* homeFolder, const char* fileName,
                        const KeyValueFile& local, std::vector<std::string>& made, DeliveryLog& log,
                        const platform::CopyInsertion* insertion) {
    std::string copyPath;
    for (const char* entry = local.First(); entry != nullptr; entry = local.Next(entry)) {
        if (!MailboxCopyPath(homeFolder, entry, fileName, copyPath)) {
            return Outcome::Permanent("no mailbox path", 552);
        }
        bool already = false;
        for (const std::string& path : made) {
            already = already || SamePathIgnoringCase(path, copyPath);
        }
        if (!already) {
            errno = 0;  // a path that cannot be mapped sets none
            if (!platform::CopyFileWhole(messagePath, copyPath.c_str(), insertion)) {
                return LogWriteFailure(log, "mailbox folder", copyPath, errno);
            }
            made.push_back(copyPath);
        }
        log.Address("delivery to (%s).", entry, kSeverityInfo);
    }
    return Outcome::Success();
}

// Removes every file this delivery made, and only those: a file of the same name that
// was there before belongs to an earlier message.
void UndoDelivery(const QueuePart& queue, const std::vector<std::string>& made,
                  const KeyValueFile& local, DeliveryLog& log) {
    if (queue.made) {
        platform::DeleteFile(queue.indexPath.c_str());
        platform::DeleteFile(queue.copyPath.c_str());
    }
    for (const std::string& path : made) {
        platform::DeleteFile(path.c_str());
    }
    for (const char* entry = local.First(); entry != nullptr; entry = local.Next(entry)) {
        log.Address("delivery failed. delete message file for (%s).", entry, kSeverityInfo);
    }
}

// The delivery itself; DeliverMessage logs its outcome.
Outcome Deliver(const char* messagePath, const char* fileName, KeyValueFile& localRecipients,
                KeyValueFile& remoteRecipients, DeliveryLog& log,
                const platform::CopyInsertion* insertion) {
    const Config& config = CurrentConfig();
    const char* homeFolder = config.homeDir.c_str();
    const char* queueFolder = config.queueDir.c_str();
    if (config.homeDir.empty() || config.queueDir.empty()) {
        return Outcome::Permanent("HOMEDIR or QUEUEDIR not set", 552);
    }
    if (messagePath == nullptr || !platform::Exists(messagePath)) {
        return Outcome::Permanent("message file missing", 552);
    }
    errno = 0;
    Outcome expanded = ExpandAliases(homeFolder, localRecipients, remoteRecipients, log);
    if (expanded.Failed()) return expanded;
    QueuePart queue;
    if (!remoteRecipients.IsEmpty()) {
        Outcome queued = QueueRemotePart(messagePath, queueFolder, fileName, remoteRecipients,
                                         queue, log, insertion);
        if (queued.Failed()) return queued;
    }
    std::vector<std::string> made;
    Outcome copied =
        CopyToMailboxes(messagePath, homeFolder, fileName, localRecipients, made, log, insertion);
    if (copied.Failed()) {
        UndoDelivery(queue, made, localRecipients, log);
    }
    return copied;
}

// One line per recipient: "to=<r> status=delivered" for a mailbox, "to=<r> status=queued"
// for the queue, or "to=<r> status=failed (reason)" for each when the delivery failed.
void LogRecipients(DeliveryLog& log, const KeyValueFile& recipients, const char* status) {
    for (const char* entry = recipients.First(); entry != nullptr; entry = recipients.Next(entry)) {
        const std::string line = log_events::kKeyTo + ("=" + LogAddress(entry)) +
                                 log_events::Field(log_events::kKeyStatus, status);
        log.Line(line.c_str(), kSeverityInfo);
    }
}

}  // namespace

Outcome DeliveryOutcomeOfError(int error, std::string reason) {
    if (IsOutOfStorage(error)) return Outcome::Temporary(std::move(reason), 452);
    switch (error) {
        case EIO:     // the disk or file system failed
        case EACCES:  // folder or file modes, ownership, an ACL
        case EPERM:   // an immutable or append-only file, a security module
        case EROFS:   // the file system is mounted read-only
        case EMFILE:  // out of descriptors, files or memory for the moment
        case ENFILE:
        case ENOMEM:
            return Outcome::Temporary(std::move(reason), 451);
        default:
            return Outcome::Permanent(std::move(reason), 552);
    }
}

Outcome DeliverMessage(const char* messagePath, KeyValueFile& localRecipients,
                       KeyValueFile& remoteRecipients, SyslogClient& log,
                       const platform::CopyInsertion* insertion, const char* acceptedText) {
    if (messagePath == nullptr || messagePath[0] == '\0') {
        return Outcome::Permanent("no message file", 552);
    }
    const char* fileName = MessageFileName(messagePath);
    if (fileName[0] == '\0') {
        return Outcome::Permanent("no message file", 552);  // a folder, not a message file
    }
    DeliveryLog messageLog{log, MessageId(fileName)};
    const Outcome result =
        Deliver(messagePath, fileName, localRecipients, remoteRecipients, messageLog, insertion);
    if (result.Ok()) {
        if (acceptedText != nullptr) messageLog.Line(acceptedText, kSeverityInfo);
        LogRecipients(messageLog, localRecipients, log_events::kStatusDelivered);
        LogRecipients(messageLog, remoteRecipients, log_events::kStatusQueued);
    } else {
        const std::string failed =
            std::string(log_events::kStatusFailed) + " (" + result.Reason() + ")";
        LogRecipients(messageLog, localRecipients, failed.c_str());
        LogRecipients(messageLog, remoteRecipients, failed.c_str());
    }
    return result;
}
