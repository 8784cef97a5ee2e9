/*
 * Converts between text and host-port pairs. ParseHostAndPort splits off the host and leaves the
 * port's digits to ParsePortNumber; NameServerText joins the two again. Both parsers write their
 * output only on success.
 */
#include "server/runtime/host_and_port.h"

#include <cstdint>
#include <cstring>

bool ParsePortNumber(const char* text, unsigned short& port) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    uint32_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<uint32_t>(*p - '0');
        // Checked after each digit, so the value cannot overflow however long the text: "70000"
        // fails at its fifth digit.
        if (value > 65535) return false;
    }
    if (value == 0) return false;
    port = static_cast<unsigned short>(value);
    return true;
}

bool ParseHostAndPort(const char* text, unsigned short defaultPort, HostAndPort& out) {
    if (text == nullptr) return false;
    std::string host;
    const char* rest = nullptr;
    if (*text == '[') {
        const char* close = std::strchr(text, ']');
        if (close == nullptr) return false;
        host.assign(text + 1, close);
        rest = close + 1;
    } else {
        // Splits at the first colon, so a bare "fe80::1" leaves ":1" as the port and is refused.
        const char* colon = std::strchr(text, ':');
        host = colon ? std::string(text, colon) : std::string(text);
        rest = colon ? colon : text + std::strlen(text);
    }
    // Only the bracketed form may hold colons: an IPv6 address ("[::1]:2525").
    const char* refused = *text == '[' ? " \t[]" : " \t[]:";
    if (host.empty() || host.find_first_of(refused) != std::string::npos) return false;
    unsigned short port = defaultPort;
    if (*rest == ':') {
        // A colon with nothing after it is refused, not given the default port.
        if (!ParsePortNumber(rest + 1, port)) return false;
    } else if (*rest != '\0') {
        return false;
    }
    out.host = host;
    out.port = port;
    return true;
}

// Brackets a host containing colons so its port stays distinct: "::1" and 53 give "[::1]:53".
std::string NameServerText(const HostAndPort& server) {
    return server.host.find(':') == std::string::npos
               ? server.host + ":" + std::to_string(server.port)
               : "[" + server.host + "]:" + std::to_string(server.port);
}
