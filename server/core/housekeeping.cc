#include "server/core/housekeeping.h"

#include <string>
#include <vector>

#include "platform/files.h"

#include "server/accounts/pop_before_smtp.h"
#include "server/delivery/remote_delivery.h"
#include "server/log/syslog_client.h"
#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"

namespace {

// POP-before-SMTP records are named by the client address followed by ".pbs".
constexpr char kRecordPattern[] = "*.pbs";
constexpr size_t kRecordEndingLength = sizeof kRecordPattern - 2;

// Lists the files (not folders) that match `pattern` directly in `folder`. False when the
// folder setting is missing; a folder that cannot be read lists nothing.
bool ListFiles(const char* folder, const char* pattern, std::vector<platform::FolderEntry>& files) {
    files.clear();
    if (folder == nullptr) {
        return false;
    }
    std::string full = std::string(folder) + pattern;
    std::vector<platform::FolderEntry> entries;
    if (platform::ListFolder(full.c_str(), entries)) {
        for (platform::FolderEntry& entry : entries) {
            if (!entry.isFolder) {
                files.push_back(std::move(entry));
            }
        }
    }
    return true;
}

void DeleteEach(const char* folder, const std::vector<platform::FolderEntry>& files) {
    for (const platform::FolderEntry& entry : files) {
        std::string path = std::string(folder) + entry.name;
        platform::DeleteFile(path.c_str());  // a file held open stays for a later round
    }
}

}  // namespace

void CleanupRound() {
    ServerLog().Log("cleanup thread regular round.", kSeverityDebug);
    std::vector<platform::FolderEntry> files;

    const char* recordFolder = Settings().Get("POPAUTHDIR");
    if (!ListFiles(recordFolder, kRecordPattern, files)) {
        return;
    }
    uint32_t lifetime = Settings().GetInt("POPAUTHTIMEOUT");
    for (const platform::FolderEntry& entry : files) {
        if (entry.name.size() <= kRecordEndingLength) {
            continue;
        }
        std::string address = entry.name.substr(0, entry.name.size() - kRecordEndingLength);
        PopBeforeSmtp records;
        records.Check(recordFolder, address.c_str(), lifetime);  // deletes it when expired
    }

    const char* homeFolder = Settings().Get("HOMEDIR");
    if (!ListFiles(homeFolder, "*.lock", files)) {
        return;
    }
    DeleteEach(homeFolder, files);

    const char* tempFolder = Settings().Get("TMPDIR");
    if (!ListFiles(tempFolder, "*.*", files)) {
        return;
    }
    DeleteEach(tempFolder, files);
}

void SendMailRound() {
    if (StartRemoteDelivery(nullptr)) {
        ServerLog().Log("Rundle regular round.", kSeverityDebug);
    } else {
        ServerLog().Log("Rundle regular round, create process failed.", kSeverityError);
    }
}
