#include "rundle/remote_settings.h"

#include <algorithm>
#include <cstring>

#include "common/key_value_table.h"
#include "common/string_routines.h"

namespace {

// A count setting with a default when absent; the value must be all digits.
uint32_t CountSetting(const KeyValueTable& table, const char* key, uint32_t fallback) {
    const char* text = table.Get(key);
    if (text == nullptr || *text < '0' || *text > '9') return fallback;
    return ParseDecimal(text);
}

}  // namespace

bool LoadRemoteSettings(const KeyValueTable& table, RemoteSettings& out, std::string& error) {
    const char* queue = table.Get("QUEUEDIR");
    if (queue == nullptr || *queue == '\0') {
        error = "QUEUEDIR is not set";
        return false;
    }
    out.queueFolder = queue;
    const char* me = table.Get("ME");
    out.me = (me != nullptr && *me != '\0') ? me : "localhost";

    const char* port = table.Get("REMOTESMTPPORT");
    if (port != nullptr && !ParsePortNumber(port, out.remoteSmtpPort)) {
        error = "REMOTESMTPPORT is not a port";
        return false;
    }
    out.queueLifetime = CountSetting(table, "QUEUELIFETIME", 172800);
    out.dnsTimeout = CountSetting(table, "DNSQUERYTIMEOUT", 30);
    if (out.dnsTimeout == 0) out.dnsTimeout = 1;

    const char* dns = table.Get("DNSSERVER");
    if (dns != nullptr && *dns != '\0') {
        HostAndPort server;
        if (!ParseHostAndPort(dns, 53, server)) {
            error = "DNSSERVER is not ip[:port]";
            return false;
        }
        out.dnsServer = server.host.find(':') == std::string::npos
                            ? server.host + ":" + std::to_string(server.port)
                            : "[" + server.host + "]:" + std::to_string(server.port);
    }

    const char* relay = table.Get("RELAYHOST");
    if (relay != nullptr && *relay != '\0') {
        if (!ParseHostAndPort(relay, 25, out.relay)) {
            error = "RELAYHOST is not host[:port]";
            return false;
        }
        out.useRelay = true;
        const char* user = table.Get("RELAYUSER");
        const char* password = table.Get("RELAYPASSWORD");
        out.relayUser = user ? user : "";
        out.relayPassword = password ? password : "";
        // The password must never cross the network in the clear or reach an impostor.
        const char* tls = table.Get("RELAYTLS");
        out.relayTlsRequired =
            !out.relayUser.empty() && !(tls != nullptr && StrICmp(tls, "No") == 0);
        const char* ca = table.Get("RELAYCAFILE");
        out.relayCaFile = ca ? ca : "";
        // Port 465 is submission over implicit TLS (RFC 8314 3.3): nothing is said there in
        // the clear, so a plain client would wait for a greeting that never comes.
        constexpr unsigned short kImplicitTlsPort = 465;
        const char* implicit = table.Get("RELAYIMPLICITTLS");
        out.relayImplicitTls = implicit != nullptr && *implicit != '\0'
                                   ? StrICmp(implicit, "Yes") == 0
                                   : out.relay.port == kImplicitTlsPort;
    }
    out.retryInterval = CountSetting(table, "RETRYINTERVAL", 300);
    out.replyTimeout = CountSetting(table, "REMOTESMTPTIMEOUT", 300);
    if (out.replyTimeout == 0) out.replyTimeout = 1;
    // Each conversation is a thread and a descriptor: a few hundred is plenty.
    constexpr uint32_t kMostConversations = 500;
    out.concurrency =
        std::clamp<uint32_t>(CountSetting(table, "REMOTECONCURRENCY", 40), 1, kMostConversations);
    out.hostConcurrency = std::clamp<uint32_t>(CountSetting(table, "REMOTEHOSTCONCURRENCY", 20), 1,
                                               kMostConversations);
    out.messagesPerConnection =
        std::max<uint32_t>(CountSetting(table, "REMOTEMESSAGESPERCONNECTION", 100), 1);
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
