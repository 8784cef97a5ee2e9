#include "server/smtp/submission_rules.h"

// standard
#include <atomic>
#include <cstdint>
#include <cstdio>

// platform
#include "platform/clock.h"

// common
#include "common/key_value_file.h"
#include "common/string_routines.h"

// server
#include "server/support/time_value.h"

namespace {

// Reads the extra sender file line by line without keeping it: only whether a line of
// `user` lists `address` is remembered.
class SenderAddressScan final : public KeyValueFile {
  public:
    SenderAddressScan(const char* user, const char* address) : user_(user), address_(address) {}
    bool Found() const { return found_; }

  protected:
    bool StoreLine(const char* key, const char* value, unsigned /*lineNumber*/) override {
        if (found_ || StrICmp(key, user_) != 0) return true;
        // The addresses are separated by blanks; a "<...>" around one is allowed.
        const char* p = value;
        while (*p != 0) {
            while (*p == ' ' || *p == '\t') ++p;
            const char* start = p;
            while (*p != 0 && *p != ' ' && *p != '\t') ++p;
            size_t length = static_cast<size_t>(p - start);
            if (length >= 2 && start[0] == '<' && start[length - 1] == '>') {
                ++start;
                length -= 2;
            }
            if (length > 0 && length == StrLen(address_) &&
                StrNICmp(start, address_, length) == 0) {
                found_ = true;
                return true;
            }
        }
        return true;
    }

  private:
    const char* user_;
    const char* address_;
    bool found_ = false;
};

bool FieldNamed(const char* line, size_t length, const char* name) {
    const size_t nameLength = StrLen(name);
    return length > nameLength && line[nameLength] == ':' && StrNICmp(line, name, nameLength) == 0;
}

std::atomic<uint32_t> g_messageIdCount{0};

}  // namespace

bool SenderOwnedBy(const char* user, const char* address, const char* me,
                   const KeyValueTable& acceptedDomains, const char* senderFile) {
    if (user == nullptr || address == nullptr || me == nullptr || user[0] == 0) return false;
    if (StrCmp(address, "<>") == 0) return false;
    const char* at = StrRChr(address, '@');
    if (at != nullptr) {
        const char* domain = at + 1;
        const size_t localLength = static_cast<size_t>(at - address);
        if (localLength == StrLen(user) && StrNICmp(address, user, localLength) == 0) {
            if (StrICmp(domain, me) == 0) return true;
            for (const char* accepted = acceptedDomains.First(); accepted != nullptr;
                 accepted = acceptedDomains.Next(accepted)) {
                if (StrICmp(domain, accepted) == 0) return true;
            }
        }
    }
    if (senderFile == nullptr || senderFile[0] == 0) return false;
    SenderAddressScan scan(user, address);
    scan.Load(senderFile);  // a missing file lists nothing
    return scan.Found();
}

void HeaderWatch::Reset() {
    inHeader_ = true;
    hasDate_ = false;
    hasMessageId_ = false;
}

HeaderWatch::Verdict HeaderWatch::Judge(const char* start, size_t length, bool lineEnded) {
    if (!inHeader_) return Verdict::Undecided;
    if (length > 0 && (start[0] == ' ' || start[0] == '\t')) return Verdict::InHeader;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(start[i]);
        if (c == ':' && i > 0) {
            if (FieldNamed(start, length, "Date")) hasDate_ = true;
            if (FieldNamed(start, length, "Message-ID")) hasMessageId_ = true;
            return Verdict::InHeader;
        }
        if (c <= ' ' || c >= 127 || c == ':') {
            inHeader_ = false;
            return Verdict::EndsHeader;
        }
    }
    if (lineEnded) {  // empty, or a word without a colon
        inHeader_ = false;
        return Verdict::EndsHeader;
    }
    return length >= kDecideLength ? Verdict::InHeader : Verdict::Undecided;
}

std::string MissingHeaderFields(bool needDate, bool needMessageId, const char* me) {
    std::string fields;
    if (needDate) {
        TimeValue now;
        fields += "Date: ";
        fields += now.FormatLocal();
        fields += "\r\n";
    }
    if (needMessageId) {
        // Time, process and a count within the process: no two messages of this host share it.
        char unique[80];
        std::snprintf(unique, sizeof unique, "%lld.%u.%u",
                      static_cast<long long>(platform::UnixMilliseconds()),
                      static_cast<unsigned>(platform::CurrentProcessId()),
                      static_cast<unsigned>(g_messageIdCount.fetch_add(1) + 1));
        fields += "Message-ID: <";
        fields += unique;
        fields += "@";
        fields += me != nullptr && me[0] != 0 ? me : "localhost";
        fields += ">\r\n";
    }
    return fields;
}
