/*
 * Builds host paths from a folder setting, a recipient address and a message file name, keeping no
 * state between calls. Mailbox paths pass the address through LocalPartOf and hand the result to
 * MailboxHostPath; queue paths are put together by Join. A builder that fails returns false with
 * its output emptied, so no half-built path is left for the caller.
 */
#include "server/delivery/delivery_paths.h"

#include <cstring>

#include "platform/store_path.h"

namespace {

// The host folder of a folder setting, ending with "/"; "" when it is not usable.
std::string HostFolder(const char* folder) {
    std::string host = platform::ConfiguredPath(folder);
    if (!host.empty() && host.back() != '/') host += '/';
    return host;
}

bool Join(std::string& out, const char* folder, const std::string& rest) {
    out = HostFolder(folder);
    // Appending to an empty folder would turn "index/7.txt" into a path relative to the working
    // directory.
    if (out.empty()) return false;
    out += rest;
    return true;
}

bool NameUsable(const char* fileName) { return fileName != nullptr && fileName[0] != '\0'; }

}  // namespace

bool LocalPartOf(const char* address, std::string& out) {
    out.clear();
    if (address == nullptr) {
        return false;
    }
    // An "@" beyond the limit is not seen. The last one inside it splits the text: "a@b@c" gives
    // "a@b", while "@c" leaves nothing and is refused below.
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
    // A path ending in a separator yields "", which DeliverMessage takes as a folder and refuses.
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/') {
            name = p + 1;
        }
    }
    return name;
}

bool MailboxPath(const char* homeFolder, const char* address, std::string& out) {
    std::string local;
    out.clear();
    if (!LocalPartOf(address, local)) return false;
    out = MailboxHostPath(homeFolder, local);
    return !out.empty();
}

bool MailboxCopyPath(const char* homeFolder, const char* address, const char* fileName,
                     std::string& out) {
    if (!NameUsable(fileName) || !MailboxPath(homeFolder, address, out)) {
        out.clear();
        return false;
    }
    out.append("/").append(fileName);
    return true;
}

bool MailboxFilePath(const char* mailboxFolder, const char* fileName, std::string& out) {
    out.clear();
    if (mailboxFolder == nullptr || mailboxFolder[0] == '\0' || !NameUsable(fileName)) {
        return false;
    }
    out.append(mailboxFolder).append("/").append(fileName);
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
    // The shared name pairs the two files: for "7.txt" below "/q/", the copy is "/q/7.txt" and the
    // index "/q/index/7.txt".
    return Join(out, queueFolder, std::string("index/") + fileName);
}
