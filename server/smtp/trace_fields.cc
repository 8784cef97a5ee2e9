/*
 * Assembles the header lines that go in front of a message and supplies helpers for vetting or
 * producing their pieces. FormatTraceFields joins the caller's texts in one pass and applies
 * IsHeloName itself, so a HELO word that fails the test is not copied. TraceProtocol and
 * TraceMessageId are not called by it; their results suit the `with` and `id` members, which the
 * caller fills in beforehand. TraceInfo holds bare pointers, so the string from TraceMessageId
 * must outlive the formatting call.
 */
#include "server/smtp/trace_fields.h"

// standard
#include <cstring>

// platform
#include <netdb.h>
#include <sys/socket.h>

// common
#include "common/string_routines.h"

bool FormatTraceFields(GrowBuffer& out, const TraceInfo& info) {
    out.Clear();
    if (info.sender == nullptr || info.peerName == nullptr || info.peerAddress == nullptr ||
        info.me == nullptr || info.with == nullptr || info.date == nullptr) {
        return false;
    }
    // The recorded null reverse-path already is "<>"; the brackets of the line hold nothing.
    const char* shownSender = StrCmp(info.sender, "<>") == 0 ? "" : info.sender;
    // An IPv6 address literal names its kind (RFC 5321 section 4.1.3).
    const char* literalTag = StrChr(info.peerAddress, ':') != nullptr ? "IPv6:" : "";
    const bool heloShown = info.helo != nullptr && IsHeloName(info.helo);
    const bool idShown = info.id != nullptr && info.id[0] != 0;
    const bool recipientShown = info.recipient != nullptr && info.recipient[0] != 0;
    const char* parts[] = {"Return-Path: <",
                           shownSender,
                           ">\r\nReceived: from ",
                           heloShown ? info.helo : "[",
                           heloShown ? "" : literalTag,
                           heloShown ? "" : info.peerAddress,
                           heloShown ? "" : "]",
                           " (",
                           info.peerName,
                           " [",
                           literalTag,
                           info.peerAddress,
                           "])\r\n    by ",
                           info.me,
                           " with ",
                           info.with,
                           idShown ? " id " : "",
                           idShown ? info.id : "",
                           recipientShown ? " for <" : "",
                           recipientShown ? info.recipient : "",
                           recipientShown ? ">" : "",
                           "; ",
                           info.date,
                           "\r\n"};
    for (const char* part : parts) {
        // Empty parts never reach AppendText, so a 0 from it can be read as failure; the text
        // gathered so far is then dropped rather than left as half a header.
        if (part[0] != 0 && out.AppendText(part) == 0) {
            out.Clear();
            return false;
        }
    }
    return true;
}

const char* TraceProtocol(bool extendedHello, bool tls, bool authenticated) {
    // The case with both flags must come first, or such a session would be named "ESMTPS".
    if (tls && authenticated) return "ESMTPSA";
    if (tls) return "ESMTPS";
    if (authenticated) return "ESMTPA";
    return extendedHello ? "ESMTP" : "SMTP";
}

bool IsHeloName(const char* name) {
    if (name == nullptr || name[0] == 0 || std::strlen(name) > 255) return false;
    for (const char* p = name; *p != 0; ++p) {
        const char c = *p;
        // Explicit ranges keep the answer independent of the locale. CR and LF fail as well, so a
        // name cannot begin a header line of its own.
        const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == ':' ||
                          c == '[' || c == ']';
        if (!fits) return false;
    }
    return true;
}

std::string TraceMessageId(const char* path) {
    if (path == nullptr) return "";
    const char* name = path;
    for (const char* p = path; *p != 0; ++p) {
        // Each separator moves the start, so the last one wins: "q/a/12.txt" leaves "12.txt". A
        // path ending in a separator leaves an empty name.
        if (*p == '\\' || *p == '/') name = p + 1;
    }
    size_t length = std::strlen(name);
    // The length test keeps the pointer from falling before the start of a short name.
    if (length >= 4 && StrICmp(name + length - 4, ".txt") == 0) length -= 4;
    return std::string(name, length);
}
