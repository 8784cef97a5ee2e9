// The trace fields that head every stored message: who handed it over, from where, and
// when this server took it in. Three CR LF lines:
//   Return-Path: <sender>
//   Received: from <peer name>(<peer address>)
//       by <ME>; <date>
// Thread safe (no shared state; the reverse lookup uses the system resolver).
#pragma once

// standard
#include <cstddef>

// platform
#include <netinet/in.h>

// common
#include "common/grow_buffer.h"

// The text written for a peer without a usable reverse name (and for a peer that is not
// IPv4 in place of its address).
inline constexpr const char kUnknownPeer[] = "unknown";

// Replaces the content of `out` with the three trace lines. `sender` is the recorded
// reverse-path: a bare address, or "<>" for the null reverse-path, which gives
// "Return-Path: <>". The other texts are written as given. `with` names the protocol when
// it is to be shown ("ESMTPS" for a message that came over TLS, RFC 3848): the third line
// then reads "    by <ME> with ESMTPS; <date>"; null leaves the clause out. False, with
// `out` emptied, when memory runs out or a text other than `with` is null.
bool FormatTraceFields(GrowBuffer& out, const char* sender, const char* peerName,
                       const char* peerAddress, const char* me, const char* date,
                       const char* with = nullptr);

// True when `name` may stand in a trace field as a host name: not empty, and only
// printable ASCII without the space. A reverse name comes from outside (DNS, hosts
// file); a line break in it would forge header lines in the stored message.
bool IsPlainHostName(const char* name);

// The reverse name of an IPv4 or IPv6 address, asked of the system resolver (only a name, never
// the dotted address in its place; the wait is bounded by the resolver's own time-out),
// into `out` (`size` bytes, at least sizeof kUnknownPeer). True with the name; false with
// "unknown" when there is none, it is not a plain host name, or it does not fit.
bool PeerHostName(const sockaddr_storage& peer, char* out, size_t size);
