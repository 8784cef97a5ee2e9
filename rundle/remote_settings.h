// The settings of remote delivery, taken from the server's settings table (config.txt over
// the built-in defaults of the same device root). Besides QUEUEDIR, QUEUELIFETIME,
// DNSQUERYTIMEOUT and ME of the server, rundle reads optional settings that
// have no built-in default:
//   RELAYHOST host[:port]   send every message through this host (default port 25)
//   RELAYUSER, RELAYPASSWORD  log in to the relay host (AUTH PLAIN or LOGIN)
//   DNSSERVER ip[:port]     ask this name server instead of the system's ([ipv6]:port)
//   REMOTESMTPPORT          the port of the MX hosts (default 25)
//   RETRYINTERVAL           seconds before the first retry (default 300), doubled per try
//   REMOTESMTPTIMEOUT       seconds to wait for a connect or a remote reply (default 300)
//   RELAYTLS No             log in to the relay host without TLS (default: with RELAYUSER,
//                           TLS with a trusted certificate is required before the password)
//   REMOTECONCURRENCY       conversations at once in one run (default 40)
//   REMOTEHOSTCONCURRENCY   conversations at once with one destination (default 20)
//   REMOTEMESSAGESPERCONNECTION  messages one conversation carries (default 100)
//   RELAYCAFILE             PEM file of the authorities that vouch for the relay host's
//                           certificate (default: the system's trust store)
//   RELAYIMPLICITTLS Yes|No the relay host speaks TLS from the first byte (RFC 8314), not
//                           STARTTLS (default: Yes on port 465, No on any other)
// Pure data; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "server/runtime/host_and_port.h"

class KeyValueTable;

struct RemoteSettings {
    std::string queueFolder;             // QUEUEDIR, ends with a separator
    std::string me;                      // ME: the name in EHLO and in bounces
    unsigned short remoteSmtpPort = 25;  // REMOTESMTPPORT
    uint32_t queueLifetime = 172800;     // QUEUELIFETIME, seconds
    uint32_t dnsTimeout = 30;            // DNSQUERYTIMEOUT, seconds (at least 1)
    std::string dnsServer;               // DNSSERVER; empty: the system's resolver
    bool useRelay = false;
    HostAndPort relay;                     // RELAYHOST
    std::string relayUser;                 // RELAYUSER
    std::string relayPassword;             // RELAYPASSWORD: a secret, never logged
    bool relayTlsRequired = false;         // RELAYUSER given and RELAYTLS not "No"
    std::string relayCaFile;               // RELAYCAFILE, system form; empty: the system's store
    bool relayImplicitTls = false;         // RELAYIMPLICITTLS, or RELAYHOST on port 465
    uint32_t retryInterval = 300;          // RETRYINTERVAL, seconds
    uint32_t replyTimeout = 300;           // REMOTESMTPTIMEOUT, seconds (at least 1)
    uint32_t concurrency = 40;             // REMOTECONCURRENCY (at least 1)
    uint32_t hostConcurrency = 20;         // REMOTEHOSTCONCURRENCY (at least 1)
    uint32_t messagesPerConnection = 100;  // REMOTEMESSAGESPERCONNECTION (at least 1)
};

// Fills `out` from the table. False, with `error` naming the setting, when QUEUEDIR is
// missing or a given RELAYHOST, DNSSERVER or REMOTESMTPPORT cannot be read.
// The error text never holds the relay password.
bool LoadRemoteSettings(const KeyValueTable& table, RemoteSettings& out, std::string& error);

// What to check when the relay host took the connection but sent no greeting in time
// (`silent`), or failed the handshake of implicit TLS (otherwise): the setting that fits
// the other way of speaking to it. "" where no setting would help.
std::string RelayHostHint(const RemoteSettings& settings, bool silent);

// Seconds to wait after the given number of failed attempts (1 for the first): the
// interval doubled per further attempt, at most six hours (or the interval itself when
// that is longer).
uint32_t RetryDelay(uint32_t interval, uint32_t attempts);
