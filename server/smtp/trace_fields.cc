#include "server/smtp/trace_fields.h"

// standard
#include <cstring>

// platform
#include <netdb.h>
#include <sys/socket.h>

// common
#include "common/string_routines.h"

bool FormatTraceFields(GrowBuffer& out, const char* sender, const char* peerName,
                       const char* peerAddress, const char* me, const char* date,
                       const char* with) {
    out.Clear();
    if (sender == nullptr || peerName == nullptr || peerAddress == nullptr || me == nullptr ||
        date == nullptr) {
        return false;
    }
    // The recorded null reverse-path already is "<>"; the brackets of the line hold nothing.
    const char* shownSender = StrCmp(sender, "<>") == 0 ? "" : sender;
    const char* parts[] = {"Return-Path: <",
                           shownSender,
                           ">\r\nReceived: from ",
                           peerName,
                           "(",
                           peerAddress,
                           ")\r\n    by ",
                           me,
                           with != nullptr ? " with " : "",
                           with != nullptr ? with : "",
                           "; ",
                           date,
                           "\r\n"};
    for (const char* part : parts) {
        if (part[0] != 0 && out.AppendText(part) == 0) {
            out.Clear();
            return false;
        }
    }
    return true;
}

bool IsPlainHostName(const char* name) {
    if (name == nullptr || name[0] == 0) return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
        if (*p <= ' ' || *p >= 127) return false;
    }
    return true;
}

bool PeerHostName(const sockaddr_storage& peer, char* out, size_t size) {
    if (out == nullptr || size < sizeof kUnknownPeer) return false;
    char host[NI_MAXHOST] = {};
    const socklen_t length = peer.ss_family == AF_INET    ? sizeof(sockaddr_in)
                             : peer.ss_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                          : 0;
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
