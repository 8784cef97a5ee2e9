#include "server/delivery/delivery_paths.h"

#include <cstring>

namespace {

// Every folder setting gets the room HOMEDIR gets in a home path.
bool FolderUsable(const char* folder) {
    return folder != nullptr && std::strlen(folder) <= kMaxHomeFolder;
}

// A folder setting that is too long is refused rather than cut: a cut folder would name
// another folder, and mail would land where nobody looks for it.
bool Join(std::string& out, const char* folder, const std::string& rest) {
    out.clear();
    if (!FolderUsable(folder) || std::strlen(folder) + rest.size() > platform::kMaxSystemPath) {
        return false;
    }
    out.append(folder).append(rest);
    return true;
}

bool NameUsable(const char* fileName) { return fileName != nullptr && fileName[0] != '\0'; }

}  // namespace

bool LocalPartOf(const char* address, std::string& out) {
    out.clear();
    if (address == nullptr) {
        return false;
    }
    size_t length = strnlen(address, kMaxLocalPart);
    std::string head(address, length);
    size_t at = head.rfind('@');
    if (at != std::string::npos) {
        head.resize(at);
    }
    if (head.empty() || head == "." || head == ".." ||
        head.find_first_of("\\/") != std::string::npos) {
        return false;
    }
    out = std::move(head);
    return true;
}

const char* MessageFileName(const char* path) {
    if (path == nullptr) {
        return nullptr;
    }
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/') {
            name = p + 1;
        }
    }
    return name;
}

bool MailboxPath(const char* homeFolder, const char* address, std::string& out) {
    std::string local;
    if (!LocalPartOf(address, local)) {
        out.clear();
        return false;
    }
    return Join(out, homeFolder, local);
}

bool MailboxCopyPath(const char* homeFolder, const char* address, const char* fileName,
                     std::string& out) {
    std::string local;
    if (!NameUsable(fileName) || !LocalPartOf(address, local)) {
        out.clear();
        return false;
    }
    return Join(out, homeFolder, local + "\\" + fileName);
}

bool MailboxFilePath(const char* mailboxFolder, const char* fileName, std::string& out) {
    out.clear();
    if (mailboxFolder == nullptr || mailboxFolder[0] == '\0' || !NameUsable(fileName) ||
        std::strlen(mailboxFolder) + 1 + std::strlen(fileName) > platform::kMaxSystemPath) {
        return false;
    }
    out.append(mailboxFolder).append("\\").append(fileName);
    return true;
}

bool QueueCopyPath(const char* queueFolder, const char* fileName, std::string& out) {
    if (!NameUsable(fileName)) {
        out.clear();
        return false;
    }
    return Join(out, queueFolder, fileName);
}

bool QueueIndexPath(const char* queueFolder, const char* fileName, std::string& out) {
    if (!NameUsable(fileName)) {
        out.clear();
        return false;
    }
    return Join(out, queueFolder, std::string("index\\") + fileName);
}
