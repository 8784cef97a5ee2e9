#include "server/delivery/alias_file.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/file.h"

#include "common/key_value_file.h"
#include "common/string_routines.h"

#include "server/support/file_lines.h"
#include "server/support/mail_address.h"
#include "server/runtime/config.h"
#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"
#include "server/accounts/home_path.h"
#include "server/delivery/deliver_message.h"

namespace {

// The longest piece of an alias line taken at once; a longer line is read in pieces,
// which then fail to parse or name addresses of their own.
constexpr size_t kAliasLineMax = 256;

constexpr const char* kPostmasterAliases[] = {"root", "abuse", "hostmaster", "mailer-daemon"};

// The failure of the file or table call just made, judged by the errno it left.
Outcome SystemFailure() {
    const int error = errno;
    return DeliveryOutcomeOfError(error, std::strerror(error));
}

}  // namespace

Outcome ReadAliasFile(const char* aliasPath, KeyValueFile& localRecipients,
                      KeyValueFile& remoteRecipients) {
    platform::File file;
    if (aliasPath == nullptr || !file.Open(aliasPath, platform::File::Mode::ReadExisting)) {
        return SystemFailure();
    }
    const char* me = CurrentConfig().me.c_str();
    char line[kAliasLineMax + 1];
    char address[kMailAddressMax + 1];
    while (ReadFileLine(file, line, kAliasLineMax) != nullptr) {
        if (!ParseMailAddress(address, sizeof address, line, me) || address[0] == '\0') {
            continue;
        }
        bool stored = true;
        switch (GetHomePath(address, nullptr)) {
            case kHomeLocalUser:
                stored = localRecipients.Set(address, "");
                break;
            case kHomeOtherDomain:
                stored = remoteRecipients.Set(address, "");
                break;
            default:
                break;  // no mailbox could hold it
        }
        if (!stored) {
            return SystemFailure();
        }
    }
    return Outcome::Success();
}

const char* BuiltInAliasTarget(const char* address) {
    if (address == nullptr) return nullptr;
    const char* at = std::strrchr(address, '@');
    const std::string local(address, at == nullptr ? std::strlen(address) : at - address);
    for (const char* name : kPostmasterAliases) {
        if (StrICmp(local.c_str(), name) == 0) return "postmaster";
    }
    return nullptr;
}
