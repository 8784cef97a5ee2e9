/*
 * Cuts a comma-separated address text into trimmed items in one pass, and turns the wildcards of
 * such a list into addresses that a client can connect to.
 */
#include "server/runtime/listen_addresses.h"

#include <cstring>

std::vector<std::string> SplitListenAddresses(const char* text) {
    std::vector<std::string> addresses;
    const char* p = text != nullptr ? text : "";
    while (*p != 0) {
        const char* end = std::strchr(p, ',');
        if (end == nullptr) end = p + std::strlen(p);
        const char* first = p;
        const char* last = end;
        while (first < last && (*first == ' ' || *first == '\t')) ++first;
        while (last > first && (last[-1] == ' ' || last[-1] == '\t')) --last;
        // "[::1]" becomes "::1"; a bare "[]" shrinks to nothing and is dropped like an empty item.
        if (last - first >= 2 && *first == '[' && last[-1] == ']') {
            ++first;
            --last;
        }
        if (last > first) addresses.emplace_back(first, last);
        // Steps over a comma but stays on the final zero, which ends the loop.
        p = *end == ',' ? end + 1 : end;
    }
    if (addresses.empty()) {
        addresses.emplace_back("0.0.0.0");
        addresses.emplace_back("::");
    }
    return addresses;
}

std::vector<std::string> LocalServerAddresses(std::vector<std::string> addresses) {
    for (std::string& address : addresses) {
        if (address == "0.0.0.0") address = "127.0.0.1";
        if (address == "::") address = "::1";
    }
    return addresses;
}
