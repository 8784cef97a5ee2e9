// Who is at the other end of a conversation: the client's reverse name, address and port
// and the local port it reached, as the trace fields and the log lines name it
// ("client=mx.example.org[192.0.2.7]"). Thread safe (no shared state; the reverse lookup
// uses the system resolver).
#pragma once

#include <cstddef>
#include <string>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/socket_base.h"

// The text written for a peer without a usable reverse name (and for a peer that is not
// IPv4 or IPv6 in place of its address).
inline constexpr const char kUnknownPeer[] = "unknown";

// True for a host name: ASCII letters, digits, "-", "." and "_" only, at least one.
bool IsPlainHostName(const char* name);

// The reverse name of an IPv4 or IPv6 address, asked of the system resolver (only a name, never
// the dotted address in its place; the wait is bounded by the resolver's own time-out),
// into `out` (`size` bytes, at least sizeof kUnknownPeer). True with the name; false with
// "unknown" when there is none, it is not a host name (IsPlainHostName), or it does not fit.
bool PeerHostName(const sockaddr_storage& peer, char* out, size_t size);

struct ClientName {
    // The reverse name, or "unknown".
    char name[NI_MAXHOST] = "unknown";
    // The address text (SocketAddressText), or "unknown".
    char address[kAddressTextMax] = "unknown";
    // The client's port and the local port it connected to; 0 when not known.
    unsigned port = 0;
    unsigned localPort = 0;

    // Describes the client at `peer` (null or neither IPv4 nor IPv6: "unknown"), looking its
    // name up, and the local end of `socket` (-1: none).
    void Describe(const sockaddr_storage* peer, int socket);
    // Back to "unknown" everywhere.
    void Clear();
    // "NAME[ADDR]".
    std::string Text() const;
};
