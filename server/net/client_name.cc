/*
 * Builds the printable identity of a connection's two ends from socket addresses. Describe resets
 * the fields, then fills in the peer's address, port and reverse name, and separately the local
 * port; Text joins name and address for output. A step that fails leaves "unknown" or 0.
 */
#include "server/net/client_name.h"

#include <cstdio>
#include <cstring>

#include "common/string_routines.h"

namespace {

unsigned PortOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return 0;
}

}  // namespace

bool IsPlainHostName(const char* name) {
    if (name == nullptr || name[0] == 0) return false;
    // The reverse zone belongs to whoever holds the client's addresses: a name with any
    // other byte ("x[192.0.2.1]", "a=b", a blank) could forge a field of a log line or a
    // part of the Received field.
    for (const char* p = name; *p != 0; ++p) {
        const char c = *p;
        const bool letterOrDigit =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit && c != '-' && c != '.' && c != '_') return false;
    }
    return true;
}

bool PeerHostName(const sockaddr_storage& peer, char* out, size_t size) {
    // The size counts the NUL, so at least 8 bytes are needed; a smaller buffer is left unwritten.
    if (out == nullptr || size < sizeof kUnknownPeer) return false;
    char host[NI_MAXHOST] = {};
    const socklen_t length = peer.ss_family == AF_INET    ? sizeof(sockaddr_in)
                             : peer.ss_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                          : 0;
    // A length of 0 skips the lookup for other families. A name too long for `out` is replaced by
    // "unknown", not cut, since a shortened name would be a different host.
    if (length != 0 &&
        getnameinfo(reinterpret_cast<const sockaddr*>(&peer), length, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) == 0 &&
        IsPlainHostName(host) && std::strlen(host) < size) {
        StrCopyN(out, host, size);
        return true;
    }
    StrCopyN(out, kUnknownPeer, size);
    return false;
}

void ClientName::Clear() {
    StrCopy(name, kUnknownPeer);
    StrCopy(address, kUnknownPeer);
    port = 0;
    localPort = 0;
}

void ClientName::Describe(const sockaddr_storage* peer, int socket) {
    Clear();
    if (peer != nullptr && (peer->ss_family == AF_INET || peer->ss_family == AF_INET6) &&
        SocketAddressText(*peer, address, sizeof address)) {
        port = PortOf(*peer);
        // The result can be ignored: `name` receives "unknown" on failure.
        PeerHostName(*peer, name, sizeof name);
    } else {
        // Set again so that nothing a failed conversion may have left in the buffer is shown.
        StrCopy(address, kUnknownPeer);
    }
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    // Independent of the peer: the local port is found even when the peer is unknown.
    if (socket >= 0 && getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        localPort = PortOf(local);
    }
}

std::string ClientName::Text() const { return std::string(name) + "[" + address + "]"; }
