#include "server/core/housekeeping.h"

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"

#include "common/key_value_file.h"
#include "common/string_routines.h"

#include "server/log/syslog_client.h"
#include "server/runtime/config.h"
#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"
#include "server/accounts/pop_before_smtp.h"
#include "server/delivery/remote_delivery.h"

namespace {

// POP-before-SMTP records are named by the client address followed by ".pbs".
constexpr char kRecordEnding[] = ".pbs";
constexpr size_t kRecordEndingLength = sizeof kRecordEnding - 1;

// True when `name` ends with `ending`, A-Z case ignored: the server
// writes these names in its one case, a person may not have.
bool EndsWithIgnoringCase(const std::string& name, const char* ending) {
    const size_t length = StrLen(ending);
    return name.size() >= length && StrICmp(name.c_str() + name.size() - length, ending) == 0;
}

// Lists the files (not folders) directly in `folder` whose names end with `ending` in any
// letter case (any name when it is empty). False when the folder setting is missing; a folder that
// cannot be read lists nothing.
bool ListFiles(const char* folder, const char* ending, std::vector<platform::FolderEntry>& files) {
    files.clear();
    if (folder == nullptr || *folder == '\0') {
        return false;
    }
    std::vector<platform::FolderEntry> entries;
    if (platform::ListFolder(folder, entries)) {
        for (platform::FolderEntry& entry : entries) {
            if (!entry.isFolder &&
                (ending[0] == '\0' || EndsWithIgnoringCase(entry.name, ending))) {
                files.push_back(std::move(entry));
            }
        }
    }
    return true;
}

// A temporary file younger than this may still be being written: the remote-delivery
// program writes queue index files without a lock of their own.
constexpr int64_t kTemporaryFileAge = 3600;

// Deletes the temporary files of interrupted writes directly in `folder` (system form,
// ending with a separator) that are over an hour old; a file held locked stays.
void RemoveStaleTemporaries(const std::string& folder, int64_t now) {
    std::vector<platform::FolderEntry> entries;
    if (!platform::ListTemporaryFiles(folder.c_str(), KeyValueFile::kTempSuffix, entries)) {
        return;
    }
    for (const platform::FolderEntry& entry : entries) {
        if (now - entry.lastWrite <= kTemporaryFileAge) continue;
        std::string path = folder + entry.name;
        platform::DeleteUnlocked(path.c_str());
    }
}

// Every mailbox folder (each folder directly in HOMEDIR), the queue and its index.
void RemoveStaleTemporariesEverywhere() {
    const int64_t now = platform::UnixSeconds();
    const char* homeFolder = CurrentConfig().homeDir.c_str();
    std::vector<platform::FolderEntry> entries;
    if (*homeFolder != '\0' && platform::ListFolder(homeFolder, entries)) {
        for (const platform::FolderEntry& entry : entries) {
            if (entry.isFolder) RemoveStaleTemporaries(homeFolder + entry.name + "/", now);
        }
    }
    const char* queueFolder = CurrentConfig().queueDir.c_str();
    if (*queueFolder != '\0') {
        RemoveStaleTemporaries(queueFolder, now);
        RemoveStaleTemporaries(std::string(queueFolder) + "index/", now);
    }
}

void DeleteEach(const char* folder, const std::vector<platform::FolderEntry>& files) {
    for (const platform::FolderEntry& entry : files) {
        std::string path = std::string(folder) + entry.name;
        platform::DeleteUnlocked(path.c_str());  // a file held locked stays for a later round
    }
}

}  // namespace

void CleanupRound() {
    ServerLog().Log("cleanup thread regular round.", kSeverityDebug);
    RemoveStaleTemporariesEverywhere();
    std::vector<platform::FolderEntry> files;

    const char* recordFolder = CurrentConfig().popAuthDir.c_str();
    if (!ListFiles(recordFolder, kRecordEnding, files)) {
        return;
    }
    uint32_t lifetime = CurrentConfig().popAuthTimeout.count();
    for (const platform::FolderEntry& entry : files) {
        if (entry.name.size() <= kRecordEndingLength) {
            continue;
        }
        std::string address = entry.name.substr(0, entry.name.size() - kRecordEndingLength);
        PopBeforeSmtp records;
        records.Check(recordFolder, address.c_str(), lifetime);  // deletes it when expired
    }

    const char* homeFolder = CurrentConfig().homeDir.c_str();
    if (!ListFiles(homeFolder, ".lock", files)) {
        return;
    }
    DeleteEach(homeFolder, files);

    const char* tempFolder = CurrentConfig().tmpDir.c_str();
    if (!ListFiles(tempFolder, "", files)) {
        return;
    }
    DeleteEach(tempFolder, files);
}

void SendMailRound() {
    if (StartRemoteDelivery(nullptr).Ok()) {
        ServerLog().Log("Rundle regular round.", kSeverityDebug);
    } else {
        ServerLog().Log("Rundle regular round, create process failed.", kSeverityError);
    }
}
