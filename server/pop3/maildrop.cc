#include "server/pop3/maildrop.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/files.h"

#include "common/string_routines.h"

#include "server/delivery/delivery_paths.h"

namespace {

// The "YYYYMMDD-HHMMSS-mmm" part of a spool name "<8 hex>-YYYYMMDD-HHMMSS-mmm.txt", or
// an empty text for a name of any other form. Fixed-width digits, so texts compare in
// time order.
std::string ArrivalStamp(const std::string& name) {
    static const char kForm[] = "hhhhhhhh-dddddddd-dddddd-ddd.txt";
    if (name.size() != sizeof kForm - 1) return std::string();
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        switch (kForm[i]) {
            case 'h':
                if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
                    return std::string();
                break;
            case 'd':
                if (c < '0' || c > '9') return std::string();
                break;
            case '-':
                if (c != '-') return std::string();
                break;
            default:
                break;  // ".txt": the listing pattern has matched it already
        }
    }
    return name.substr(9, 19);
}

bool ArrivesBefore(const platform::FolderEntry& a, const platform::FolderEntry& b) {
    std::string sa = ArrivalStamp(a.name);
    std::string sb = ArrivalStamp(b.name);
    if (sa.empty() != sb.empty()) return !sa.empty();  // named by the spool come first
    if (sa != sb) return sa < sb;
    return a.name < b.name;
}

}  // namespace

Maildrop::~Maildrop() = default;

void Maildrop::Clear() {
    KeyValueTable::Clear();
    total_ = 0;
    count_ = 0;
}

bool Maildrop::CreateList(const char* folder) {
    Clear();
    if (folder == nullptr) return false;
    static const char kPattern[] = "\\*.txt";
    size_t length = StrLen(folder);
    // The pattern must stay a system path.
    if (length + sizeof kPattern - 1 > platform::kMaxSystemPath) return false;
    if (folder != folder_) StrCopyN(folder_, folder, sizeof folder_);

    std::string pattern(folder_);
    pattern += kPattern;
    std::vector<platform::FolderEntry> entries;
    if (!platform::ListFolder(pattern.c_str(), entries)) {
        // A user who never received mail has no folder yet: an empty maildrop. A folder
        // that exists but cannot be read is a failure, not an empty mailbox.
        return errno == ENOENT || errno == ENOTDIR;
    }
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [](const platform::FolderEntry& e) { return e.isFolder; }),
                  entries.end());
    std::stable_sort(entries.begin(), entries.end(), ArrivesBefore);

    for (const platform::FolderEntry& entry : entries) {
        uint32_t size = static_cast<uint32_t>(entry.size);  // the low 32 bits, as listed
        char key[16];
        std::snprintf(key, sizeof key, "%u", count_ + 1);
        std::string value = std::to_string(size) + " " + entry.name;
        if (!Set(key, value.c_str())) {
            Clear();
            return false;
        }
        total_ += size;
        ++count_;
    }
    return true;
}

bool Maildrop::Rebuild() {
    if (folder_[0] == '\0') return false;
    return CreateList(folder_);
}

bool Maildrop::Dele(const char* number) {
    if (number == nullptr || number[0] < '0' || number[0] > '9') return false;
    char* entry = FindExact(number);
    if (entry == nullptr) return false;
    total_ -= SizeOf(entry);
    --count_;
    entry[0] = 'X';
    return true;
}

bool Maildrop::Commit() {
    bool allGone = true;
    for (const char* entry = First(); entry != nullptr; entry = Next(entry)) {
        if (!IsMarked(entry)) continue;
        const char* id = UniqueIdOf(entry);
        if (id == nullptr) continue;
        std::string path;
        if (!MailboxFilePath(folder_, id, path)) {
            allGone = false;  // a name that makes no usable path cannot be deleted either
            continue;
        }
        if (!platform::DeleteFile(path.c_str()) &&
            platform::GetAttributes(path.c_str()) != platform::kAttributeMissing) {
            allGone = false;  // the client must not be told its deletions were done
        }
    }
    return allGone;
}

void Maildrop::GetStat(uint32_t& count, uint32_t& total) const {
    count = count_;
    total = total_;
}

const char* Maildrop::FindMessage(const char* number) const {
    if (number == nullptr) return nullptr;
    for (const char* entry = First(); entry != nullptr; entry = Next(entry)) {
        if (!IsMarked(entry) && StrCmp(entry, number) == 0) return entry;
    }
    return nullptr;
}

uint32_t Maildrop::SizeOf(const char* entry) { return ParseDecimal(ValueOf(entry)); }

const char* Maildrop::UniqueIdOf(const char* entry) {
    const char* space = StrChr(ValueOf(entry), ' ');
    return space != nullptr ? space + 1 : nullptr;
}
