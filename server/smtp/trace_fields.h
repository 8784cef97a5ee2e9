// The trace fields that head every stored message: who handed it over, from where, how,
// under which name and when this server took it in (RFC 5321 section 4.4). Three CR LF lines:
//   Return-Path: <sender>
//   Received: from <HELO name> (<peer name> [<peer address>])
//       by <ME> with <protocol> id <message name> for <recipient>; <date>
// Thread safe (no shared state; the reverse lookup uses the system resolver).
#pragma once

// standard
#include <cstddef>
#include <string>

// platform
#include <netinet/in.h>

// common
#include "common/grow_buffer.h"

// server
#include "server/net/client_name.h"

// What the trace lines tell of one message. Every text but `recipient` and `id` is required.
struct TraceInfo {
    // The recorded reverse-path: a bare address, or "<>" for the null reverse-path, which
    // gives "Return-Path: <>".
    const char* sender = nullptr;
    // The name the client gave with HELO or EHLO; empty (or a name unfit for the field,
    // see IsHeloName) writes the client's address literal in its place.
    const char* helo = "";
    // The reverse name of the client ("unknown" for none) and its address text.
    const char* peerName = nullptr;
    const char* peerAddress = nullptr;
    const char* me = nullptr;
    // The protocol (RFC 3848): "SMTP", "ESMTP", "ESMTPS", "ESMTPA" or "ESMTPSA".
    const char* with = nullptr;
    // The message's name (its spool file name without the folder and ".txt"); null or
    // empty leaves the clause out.
    const char* id = nullptr;
    // The one recipient of a message with exactly one; null leaves the clause out, so that
    // a message to several does not show the others' addresses to each of them.
    const char* recipient = nullptr;
    const char* date = nullptr;
};

// Replaces the content of `out` with the three trace lines. The address is written as an
// address literal: "[192.0.2.7]", "[IPv6:2001:db8::1]". False, with `out` emptied, when
// memory runs out or a required text is null.
bool FormatTraceFields(GrowBuffer& out, const TraceInfo& info);

// The protocol name of RFC 3848 for a conversation: "ESMTP" after EHLO ("SMTP" without
// it), with "S" added for TLS and "A" for a passed AUTH. TLS and AUTH are ESMTP
// extensions: either one makes the name an ESMTP one, even after HELO.
const char* TraceProtocol(bool extendedHello, bool tls, bool authenticated);

// True when the client's HELO/EHLO word may stand in a trace field as it is: not empty,
// at most 255 characters, and only letters, digits, "-", ".", "_", ":" and the brackets
// of an address literal. Anything else (parentheses, ";", quotes) could make the field
// read differently than it was written.
bool IsHeloName(const char* name);

// The message's name for the id clause: the file part of `path` (after the last "\\" or
// "/"), without a final ".txt"; empty for a null path.
std::string TraceMessageId(const char* path);

// IsPlainHostName, PeerHostName and kUnknownPeer: server/net/client_name.h.
