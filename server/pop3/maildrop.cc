#include "server/pop3/maildrop.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

#include "common/string_routines.h"

#include "server/delivery/delivery_paths.h"

namespace {

// A message file of a mailbox: its name ends in ".txt", in any letter case.
bool IsMessageName(const std::string& name) {
    return name.size() >= 4 && StrICmp(name.c_str() + name.size() - 4, ".txt") == 0;
}

// The "YYYYMMDD-HHMMSS-mmm" part of a spool name "<8 hex>-YYYYMMDD-HHMMSS-mmm.txt", or
// an empty view for a name of any other form. Fixed-width digits, so stamps compare in
// time order.
std::string_view ArrivalStamp(std::string_view name) {
    static const char kForm[] = "hhhhhhhh-dddddddd-dddddd-ddd.txt";
    if (name.size() != sizeof kForm - 1) return {};
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        switch (kForm[i]) {
            case 'h':
                if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
                    return {};
                break;
            case 'd':
                if (c < '0' || c > '9') return {};
                break;
            case '-':
                if (c != '-') return {};
                break;
            default:
                break;  // ".txt": IsMessageName has matched it already
        }
    }
    return name.substr(9, 19);
}

// A listed message file with its arrival stamp worked out once, for the sort.
struct Listed {
    const platform::FolderEntry* entry;
    std::string_view stamp;
};

bool ArrivesBefore(const Listed& a, const Listed& b) {
    if (a.stamp.empty() != b.stamp.empty()) return !a.stamp.empty();  // spool names first
    if (a.stamp != b.stamp) return a.stamp < b.stamp;
    return a.entry->name < b.entry->name;
}

// The message number a POP3 argument names: plain decimal digits without a leading zero
// (the text of an entry's key), else 0.
size_t MessageNumberOf(const char* text) {
    if (text == nullptr || text[0] < '1' || text[0] > '9') return 0;
    size_t number = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return 0;
        number = number * 10 + static_cast<size_t>(*p - '0');
        if (number > UINT32_MAX) return 0;
    }
    return number;
}

}  // namespace

Maildrop::~Maildrop() = default;

void Maildrop::Clear() {
    KeyValueTable::Clear();
    offsets_.clear();
    total_ = 0;
    count_ = 0;
}

Outcome Maildrop::CreateList(const char* folder) {
    Clear();
    if (folder == nullptr) return Outcome::Permanent("no mailbox folder");
    if (folder != folder_.c_str()) folder_ = folder;

    std::vector<platform::FolderEntry> entries;
    if (!platform::ListFolder(folder_.c_str(), entries)) {
        // A user who never received mail has no folder yet: an empty maildrop. A folder
        // that exists but cannot be read is a failure, not an empty mailbox.
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) return Outcome::Success();
        return Outcome::Temporary(std::string("mailbox folder cannot be read: ") +
                                  std::strerror(error));
    }
    std::vector<Listed> listed;
    listed.reserve(entries.size());
    for (const platform::FolderEntry& entry : entries) {
        if (!entry.isFolder && IsMessageName(entry.name)) {
            listed.push_back({&entry, ArrivalStamp(entry.name)});
        }
    }
    std::stable_sort(listed.begin(), listed.end(), ArrivesBefore);

    // Numbers are new keys, so entries are appended without the duplicate scan of Set.
    offsets_.reserve(listed.size());
    std::string record;
    for (const Listed& item : listed) {
        uint32_t size = static_cast<uint32_t>(item.entry->size);  // the low 32 bits, as listed
        record = std::to_string(count_ + 1);
        record += '\0';
        record += std::to_string(size);
        record += ' ';
        record += item.entry->name;
        record += '\0';
        const size_t offset = Store().Length();
        if (Store().Append(record.data(), record.size()) != record.size()) {
            Clear();
            return Outcome::Temporary("out of memory");
        }
        offsets_.push_back(offset);
        total_ += size;
        ++count_;
    }
    return Outcome::Success();
}

Outcome Maildrop::Rebuild() {
    if (folder_.empty()) return Outcome::Permanent("no mailbox listed yet");
    return CreateList(folder_.c_str());
}

bool Maildrop::Dele(const char* number) {
    if (number == nullptr || number[0] < '0' || number[0] > '9') return false;
    char* entry = const_cast<char*>(FindMessage(number));
    if (entry == nullptr) return false;
    total_ -= SizeOf(entry);
    --count_;
    entry[0] = 'X';
    return true;
}

Outcome Maildrop::Commit() {
    size_t left = 0;
    for (const char* entry = First(); entry != nullptr; entry = Next(entry)) {
        if (!IsMarked(entry)) continue;
        const char* id = UniqueIdOf(entry);
        if (id == nullptr) continue;
        std::string path;
        if (!MailboxFilePath(folder_.c_str(), id, path)) {
            ++left;  // a name that makes no usable path cannot be deleted either
            continue;
        }
        if (!platform::DeleteFile(path.c_str()) && platform::Exists(path.c_str())) {
            ++left;  // the client must not be told its deletions were done
        }
    }
    if (left == 0) return Outcome::Success();
    return Outcome::Temporary(std::to_string(left) + " deleted messages not removed");
}

void Maildrop::GetStat(uint32_t& count, uint32_t& total) const {
    count = count_;
    total = total_;
}

const char* Maildrop::FindMessage(const char* number) const {
    const size_t n = MessageNumberOf(number);
    if (n == 0 || n > offsets_.size()) return nullptr;
    const char* entry = Store().Data() + offsets_[n - 1];
    return IsMarked(entry) ? nullptr : entry;
}

uint32_t Maildrop::SizeOf(const char* entry) { return ParseDecimal(ValueOf(entry)); }

const char* Maildrop::UniqueIdOf(const char* entry) {
    const char* space = StrChr(ValueOf(entry), ' ');
    return space != nullptr ? space + 1 : nullptr;
}
