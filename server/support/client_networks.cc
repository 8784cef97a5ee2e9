#include "server/support/client_networks.h"

// standard
#include <cstring>

#include <arpa/inet.h>

namespace {

// The mapped form ::ffff:a.b.c.d as its four IPv4 bytes.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// A numeric address into `out`: IPv4 in 4 bytes, IPv6 in 16, a mapped IPv6 address as
// IPv4. False for anything else (names, zone suffixes, blanks).
bool ParseAddress(const std::string& text, ClientNetwork& out) {
    if (inet_pton(AF_INET, text.c_str(), out.bytes) == 1) {
        out.ipv6 = false;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), out.bytes) != 1) return false;
    out.ipv6 = true;
    return true;
}

// An IPv6 network inside ::ffff:0:0/96 becomes the IPv4 network it covers.
void UnmapNetwork(ClientNetwork& network) {
    if (!network.ipv6 || network.prefixBits < 96 ||
        std::memcmp(network.bytes, kMappedPrefix, sizeof kMappedPrefix) != 0) {
        return;
    }
    std::memmove(network.bytes, network.bytes + 12, 4);
    std::memset(network.bytes + 4, 0, 12);
    network.ipv6 = false;
    network.prefixBits -= 96;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Calls `each` with every non-empty entry of `list`, blanks around it removed.
template <typename Each>
void ForEachEntry(const char* list, Each each) {
    if (list == nullptr) return;
    const char* start = list;
    for (;;) {
        const char* end = start;
        while (*end != 0 && *end != ',') ++end;
        const char* first = start;
        const char* last = end;
        while (first < last && IsBlank(*first)) ++first;
        while (last > first && IsBlank(last[-1])) --last;
        if (last > first) each(std::string(first, last));
        if (*end == 0) return;
        start = end + 1;
    }
}

}  // namespace

bool ParseClientNetwork(const std::string& text, ClientNetwork& out) {
    const size_t slash = text.find('/');
    if (!ParseAddress(text.substr(0, slash), out)) return false;
    const int maxBits = out.ipv6 ? 128 : 32;
    out.prefixBits = maxBits;
    if (slash != std::string::npos) {
        const std::string digits = text.substr(slash + 1);
        if (digits.empty() || digits.size() > 3) return false;
        int bits = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            bits = bits * 10 + (c - '0');
        }
        // A prefix of 0 would take in every address: never what a list of clients means.
        if (bits < 1 || bits > maxBits) return false;
        out.prefixBits = bits;
    }
    UnmapNetwork(out);
    return out.prefixBits > 0;
}

bool AddressInNetwork(const char* address, const ClientNetwork& network) {
    if (address == nullptr) return false;
    ClientNetwork client;
    if (!ParseAddress(address, client)) return false;
    client.prefixBits = client.ipv6 ? 128 : 32;
    UnmapNetwork(client);
    if (client.ipv6 != network.ipv6) return false;
    const int whole = network.prefixBits / 8;
    if (std::memcmp(client.bytes, network.bytes, static_cast<size_t>(whole)) != 0) return false;
    const int rest = network.prefixBits % 8;
    if (rest == 0) return true;
    const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (client.bytes[whole] & mask) == (network.bytes[whole] & mask);
}

bool AddressInClientList(const char* list, const char* address) {
    bool found = false;
    ForEachEntry(list, [&](const std::string& entry) {
        ClientNetwork network;
        if (!found && ParseClientNetwork(entry, network) && AddressInNetwork(address, network)) {
            found = true;
        }
    });
    return found;
}

std::vector<std::string> MalformedClientEntries(const char* list) {
    std::vector<std::string> malformed;
    ForEachEntry(list, [&](const std::string& entry) {
        ClientNetwork network;
        if (!ParseClientNetwork(entry, network)) malformed.push_back(entry);
    });
    return malformed;
}
