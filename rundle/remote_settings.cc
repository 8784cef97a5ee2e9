#include "rundle/remote_settings.h"

#include <algorithm>
#include <cstring>

#include "server/runtime/config.h"

bool LoadRemoteSettings(const Config& config, RemoteSettings& out, std::string& error) {
    if (config.queueDir.empty()) {
        error = "QUEUEDIR is not set";
        return false;
    }
    // A value the settings table holds but cannot be read is refused, not run without.
    if (config.Unreadable("REMOTESMTPPORT")) {
        error = "REMOTESMTPPORT is not a port";
        return false;
    }
    if (config.Unreadable("DNSSERVER")) {
        error = "DNSSERVER is not ip[:port]";
        return false;
    }
    if (config.Unreadable("RELAYHOST")) {
        error = "RELAYHOST is not host[:port]";
        return false;
    }
    out.queueFolder = config.queueDir;
    out.me = config.me.empty() ? "localhost" : config.me;
    out.remoteSmtpPort = config.remoteSmtpPort;
    out.queueLifetime = config.queueLifetime.count();
    out.dnsTimeout = std::max<uint32_t>(config.dnsQueryTimeout.count(), 1);
    out.dnsServer = config.dnsServer ? NameServerText(*config.dnsServer) : "";

    if (config.relayHost) {
        out.useRelay = true;
        out.relay = *config.relayHost;
        out.relayUser = config.relayUser;
        out.relayPassword = config.relayPassword;
        // The password must never cross the network in the clear or reach an impostor.
        out.relayTlsRequired = !out.relayUser.empty() && config.relayTls;
        out.relayCaFile = config.relayCaFile;
        // Port 465 is submission over implicit TLS (RFC 8314 3.3): nothing is said there in
        // the clear, so a plain client would wait for a greeting that never comes.
        constexpr unsigned short kImplicitTlsPort = 465;
        out.relayImplicitTls = config.relayImplicitTls.value_or(out.relay.port == kImplicitTlsPort);
    }
    out.retryInterval = config.retryInterval.count();
    out.replyTimeout = config.remoteSmtpTimeout.count();  // the schema's range: at least 1
    // Each conversation is a thread and a descriptor: the schema keeps them to a few hundred.
    out.concurrency = config.remoteConcurrency;
    out.hostConcurrency = config.remoteHostConcurrency;
    out.messagesPerConnection = config.remoteMessagesPerConnection;
    return true;
}

std::string RelayHostHint(const RemoteSettings& settings, bool silent) {
    if (!settings.useRelay) return {};
    if (silent && !settings.relayImplicitTls) {
        return "is RELAYHOST a port of TLS from the first byte? then set RELAYIMPLICITTLS Yes";
    }
    if (!silent && settings.relayImplicitTls) {
        return "does RELAYHOST speak TLS from the first byte? if it uses STARTTLS, set "
               "RELAYIMPLICITTLS No";
    }
    return {};
}

uint32_t RetryDelay(uint32_t interval, uint32_t attempts) {
    constexpr uint64_t kLongest = 6 * 3600;
    uint64_t delay = interval;
    for (uint32_t i = 1; i < attempts && delay < kLongest; ++i) delay *= 2;
    if (delay > kLongest) delay = interval > kLongest ? interval : kLongest;
    return static_cast<uint32_t>(delay);
}
