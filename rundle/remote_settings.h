// The settings of remote delivery, as rundle's run and queue tools take them: the part of
// the typed Config (server/runtime/config.h, with every key's default and range in the
// settings schema) that rundle reads, in the forms its code uses. Pure data; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "server/runtime/host_and_port.h"

struct Config;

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

// Fills `out` from `config`. False, with `error` naming the setting, when QUEUEDIR is
// empty or the table held a RELAYHOST, DNSSERVER or REMOTESMTPPORT that cannot be read.
// The error text never holds the relay password.
bool LoadRemoteSettings(const Config& config, RemoteSettings& out, std::string& error);

// What to check when the relay host took the connection but sent no greeting in time
// (`silent`), or failed the handshake of implicit TLS (otherwise): the setting that fits
// the other way of speaking to it. "" where no setting would help.
std::string RelayHostHint(const RemoteSettings& settings, bool silent);

// Seconds to wait after the given number of failed attempts (1 for the first): the
// interval doubled per further attempt, at most six hours (or the interval itself when
// that is longer).
uint32_t RetryDelay(uint32_t interval, uint32_t attempts);
