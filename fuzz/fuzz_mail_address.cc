// Addresses as clients and alias files give them: ParseMailAddress on the argument text,
// then the relay gate's domain tests and the mapping to a home folder on its result.
// Input: one byte for the size of the result area, a line with the domain the relay gate
// tests, the rest the argument text (the default domain is the server's own). Checks that a parsed
// address fits its area and holds none of the bytes the parser refuses, that a domain match is also
// a suffix match, and that a home folder never lies outside HOMEDIR.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/store_path.h"

#include "server/support/mail_address.h"
#include "server/accounts/home_path.h"

#include "support/fuzz_input.h"

namespace {

constexpr const char* kMe = "mail.example.org";
constexpr const char* kHomeDir = "\\tolvane\\local\\";

[[noreturn]] void Broken(const char* what, const std::string& text) {
    std::fprintf(stderr, "mail address: %s: \"%s\"\n", what, text.c_str());
    std::abort();
}

bool RefusedByte(unsigned char c) {
    return c <= ' ' || c >= 0x7F || std::strchr("<>()[];:,\"\\", c) != nullptr;
}

void CheckHomePath(const char* address) {
    std::string text;
    if (GetHomePathIn(kMe, kHomeDir, address, &text) != kHomeLocalUser) return;
    const std::string home = platform::ConfiguredPath(kHomeDir);
    if (text.compare(0, home.size(), home) != 0) Broken("home path outside HOMEDIR", text);
    const std::string local = text.substr(home.size());
    if (local.empty() || local == "." || local == ".." || local.size() > kMaxLocalPart ||
        local.find_first_of("\\/") != std::string::npos) {
        Broken("home folder name unsafe", text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    const size_t capacity = input.Byte() < 32 ? input.Byte() : kMailAddressMax + 2;
    const std::string domain(input.Line());
    const std::string text(input.Rest());

    // The result area at its exact size on the heap, so a write past it is caught.
    std::unique_ptr<char[]> out(new char[capacity > 0 ? capacity : 1]);
    std::memset(out.get(), 'x', capacity);
    const bool parsed = ParseMailAddress(out.get(), capacity, text.c_str(), kMe);
    if (capacity == 0) {
        if (parsed) Broken("address stored in an area of no bytes", text);
        return 0;
    }
    const size_t length = strnlen(out.get(), capacity);
    if (length >= capacity) Broken("result unterminated", text);
    const std::string address(out.get(), length);
    if (!parsed) {
        if (!address.empty()) Broken("failure left text in the result", text);
        return 0;
    }
    if (length > kMailAddressMax) Broken("address longer than the limit", address);
    for (unsigned char c : address) {
        if (RefusedByte(c)) Broken("refused byte in a parsed address", address);
    }

    const bool inDomain = AddressInDomain(address.c_str(), domain.c_str());
    if (inDomain && (domain.empty() || !AddressEndsWith(address.c_str(), domain.c_str()))) {
        Broken("domain match without the suffix", address + " / " + domain);
    }
    CheckHomePath(address.c_str());
    return 0;
}
