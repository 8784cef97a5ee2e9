/*
 * Prints the shared settings report and then probes what remote delivery depends on, adding up
 * problems as it goes. The count starts with what PrintSettingsReport returns, and the folder,
 * certificate file and relay probes add to it, printing a line for what they find wrong. Settings
 * that cannot be loaded end the run early, because the later probes take their paths and relay
 * host from them. Both ways out go through FinishCheck, which gets the total.
 */
#include "rundle/settings_check.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/path_check.h"

#include "common/key_value_file.h"

#include "server/log/syslog_client.h"
#include "server/tls/server_tls.h"
#include "server/tls/tls_context.h"
#include "server/runtime/config.h"
#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"
#include "server/runtime/settings_report.h"
#include "server/dns/address_order.h"
#include "server/dns/mail_route.h"
#include "server/dns/process_resolver.h"

#include "rundle/remote_settings.h"

#include "smtpclient/connector.h"
#include "smtpclient/smtp_client.h"
#include "smtpclient/smtp_transcript.h"

namespace {

// Returns 0 without printing when the path is fit for `use`, else prints one line and returns 1,
// so that the caller can add the result to its count.
int CheckPath(FILE* out, const ServerSettings& settings, const char* key,
              const std::string& systemPath, platform::PathUse use) {
    std::string host;
    const std::string why = platform::PathProblem(systemPath.c_str(), use, host);
    if (why.empty()) return 0;
    // `host` is filled in by PathProblem; a dash is printed where it stayed empty.
    std::fprintf(out, "%s%s %s %s (%s): %s.\n", SettingOrigin(settings, key).c_str(), key,
                 use == platform::PathUse::WritableFolder ? "folder" : "file", systemPath.c_str(),
                 host.empty() ? "-" : host.c_str(), why.c_str());
    return 1;
}

// How long the check waits for the relay host's connect, handshake and greeting: enough
// for a host that works, short enough for a command run by hand.
constexpr uint32_t kRelayProbeSeconds = 5;

// Returns 0 only when the host greets with 220. Any other end prints one line with the reason and
// counts as one problem.
int CheckRelayHost(FILE* out, const RemoteSettings& remote) {
    const std::string named =
        AddressWithPort(remote.relay.host, remote.relay.port) +
        (remote.relayImplicitTls ? " (TLS from the first byte)" : " (STARTTLS)");
    std::vector<std::string> addresses;
    std::string why;
    // A configured DNS time-out above 10 is cut to 10 for this check: 30 becomes 10, while 5 stays
    // 5.
    const std::shared_ptr<DnsResolver> dns = ProcessDnsResolver(
        remote.dnsServer, std::min<uint32_t>(remote.dnsTimeout, 10), why, CaresLookups::HostNames);
    if (dns != nullptr) {
        MailRoute route = FindHostAddresses(*dns, remote.relay.host, DnsClock::time_point::max(),
                                            OrderDestinations);
        addresses = std::move(route.addresses);
        why = std::move(route.why);
    }
    // Covers both a resolver that could not be made and a lookup that gave no address; `why` comes
    // from whichever step stopped.
    if (addresses.empty()) {
        std::fprintf(out, "relay host %s cannot be found: %s.\n", named.c_str(), why.c_str());
        return 1;
    }
    std::string error;
    std::unique_ptr<TlsContext> tls;
    if (remote.relayImplicitTls) {
        // Only whether it speaks TLS at all is looked at here; its certificate is judged
        // when mail goes (RELAYCAFILE above, the trust store then).
        tls = TlsContext::ForClient(false, "", error);
        if (!tls) {
            std::fprintf(out, "relay host %s: TLS cannot be set up here (%s).\n", named.c_str(),
                         error.c_str());
            return 1;
        }
    }
    SyslogTranscript transcript(ServerLog());
    SmtpClient client(transcript, kRelayProbeSeconds);
    // Only the first address is tried. `tls` is still null without implicit TLS, so the greeting
    // is then awaited in the clear.
    const int code =
        client.Open(addresses.front().c_str(), remote.relay.port, tls.get(), remote.relay.host);
    // The reply and the flags are taken before Quit, so that they describe the greeting and not
    // the goodbye.
    const std::string reply = client.LastReply();
    // Code 0 alone also covers a connection that was never made, so the time-out and the start of
    // the reply text must both match before the host is called silent.
    const bool silent = code == 0 && client.TimedOut() && reply.rfind("no reply from", 0) == 0;
    const bool handshakeFailed = client.HandshakeFailed();
    client.Quit();
    if (code == 220) {
        std::fprintf(out, "relay host %s greets: %s\n", named.c_str(), reply.c_str());
        return 0;
    }
    if (silent) {
        std::fprintf(
            out, "relay host %s sent no greeting in %u s%s.\n", named.c_str(), kRelayProbeSeconds,
            remote.relayImplicitTls ? "" : ": is it implicit TLS? then set RELAYIMPLICITTLS Yes");
    } else if (handshakeFailed) {
        std::fprintf(out, "relay host %s: %s: %s.\n", named.c_str(), reply.c_str(),
                     RelayHostHint(remote, false).c_str());
    } else if (code == 0) {
        std::fprintf(out, "relay host %s cannot be reached: %s.\n", named.c_str(), reply.c_str());
    } else {
        // The host did answer, but with a code other than 220, for instance 554.
        std::fprintf(out, "relay host %s refuses mail now: %s\n", named.c_str(), reply.c_str());
    }
    return 1;
}

}  // namespace

int RunRemoteSettingsCheck(FILE* out) {
    const ServerSettings& settings = Settings();
    int problems = PrintSettingsReport(settings, out);

    RemoteSettings remote;
    std::string error;
    if (!LoadRemoteSettings(CurrentConfig(), remote, error)) {
        std::fprintf(out, "settings not usable: %s\n", error.c_str());
        return FinishCheck(problems + 1, out);
    }
    problems +=
        CheckPath(out, settings, "QUEUEDIR", remote.queueFolder, platform::PathUse::WritableFolder);
    // "index\\" is appended without a separator, so queueFolder has to end in a backslash. The
    // folder has no setting of its own and is reported under QUEUEDIR.
    problems += CheckPath(out, settings, "QUEUEDIR", remote.queueFolder + "index\\",
                          platform::PathUse::WritableFolder);
    // Read as the server reads its TLS files: a host file outside the root too. A given one
    // is checked even while RELAYHOST is unset, so the two programs judge it alike.
    const char* relayCaFile = CurrentConfig().relayCaFile.c_str();
    if (*relayCaFile != '\0' && settings.LineOf("RELAYCAFILE") != 0) {
        std::string host;
        const std::string why = TlsFileProblem(relayCaFile, host);
        if (!why.empty()) {
            std::fprintf(out, "%sRELAYCAFILE file %s: %s.\n",
                         SettingOrigin(settings, "RELAYCAFILE").c_str(), host.c_str(), why.c_str());
            ++problems;
        }
    }
    if (remote.useRelay) problems += CheckRelayHost(out, remote);
    return FinishCheck(problems, out);
}
