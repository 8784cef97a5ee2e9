// The checks of incoming mail in the conversation: a message from a client that may not
// relay (mail from the internet; exactly the messages that are not signed) gets SPF, DKIM
// and DMARC checked while it comes in (InboundChecks), and at the final "." either a
// refusal the policy settings ask for or an Authentication-Results field. The field goes in
// just below the Return-Path line, which stays first because rundle reads the envelope
// sender from it. Authentication-Results fields of the message that claim this server's
// name (ForgedVerdictWatch) are left out of every message, checked or not. Both happen as
// delivery copies the spool file into the mailboxes and the queue: no second copy of the
// message is written.
#include "server/smtp/smtp_session.h"

// standard
#include <cstring>
#include <string>
#include <vector>

// platform
#include "platform/system_info.h"

// server
#include "server/net/worker_slot.h"
#include "server/runtime/process_objects.h"
#include "server/dns/process_resolver.h"

// this subsystem
#include "server/smtp/auth_results.h"
#include "server/smtp/smtp_settings.h"

namespace {

// The length of the first trace line, "Return-Path: <SENDER>" and CR LF, as
// FormatTraceFields writes it (the null reverse-path, recorded as "<>", shows as "<>").
uint64_t ReturnPathLineLength(const char* sender) {
    const size_t shown = std::strcmp(sender, "<>") == 0 ? 0 : std::strlen(sender);
    return std::strlen("Return-Path: <") + shown + std::strlen(">\r\n");
}

}  // namespace

void SmtpSession::StartChecks() {
    // Every message, from anyone: no verdict in the server's name comes from outside.
    forgedVerdicts_.Start(messageBytes_, {SmtpMe(), platform::HostName()});
    checks_.Stop();
    if (signer_ != nullptr || ClientMayRelay()) return;  // our own users' mail: signed, not checked
    const InboundPolicy policy = CurrentInboundPolicy();
    if (!policy.enabled) return;
    std::string error;
    std::shared_ptr<DnsResolver> dns =
        ProcessDnsResolver(policy.nameServer, policy.timeoutSeconds, error);
    if (dns == nullptr) {
        const std::string line = "auth: no name server to ask (" + error + ").";
        log_.Log(line.c_str(), kSeverityWarning);
    }
    SpfRequest request;
    char address[kAddressTextMax] = {};
    sockaddr_storage peer{};
    if (std::strcmp(client_.address, kUnknownPeer) != 0) {
        request.client = client_.address;
    } else if (PeerSocketAddress(peer) && SocketAddressText(peer, address, sizeof address)) {
        request.client = address;
    }
    request.helo = clientDomain_.Data() != nullptr ? clientDomain_.Data() : "";
    request.mailFrom = std::strcmp(Sender(), "<>") == 0 ? "" : Sender();
    request.receiver = SmtpMe();
    returnPathBytes_ = ReturnPathLineLength(Sender());
    if (returnPathBytes_ > messageBytes_) returnPathBytes_ = 0;  // the trace lines failed
    checks_.Start(std::move(dns), request, policy.timeoutSeconds);
}

Outcome SmtpSession::CheckStoredMessage(const char* messageName, std::string& field,
                                        platform::CopyInsertion& insertion) {
    if (!checks_.Active()) return Outcome::Success();
    const std::string me = SmtpMe();
    const InboundOutcome outcome = checks_.Finish();
    const InboundDecision decision = DecideInbound(outcome, CurrentInboundPolicy());
    const std::string line = InboundLogText(outcome, decision);
    log_.LogFor(messageName, line.c_str(), kSeverityInfo);
    if (decision.code != 250) {
        // A refusal that rests on a failed look-up may pass later.
        return decision.code < 500 ? Outcome::Temporary(decision.text, decision.code)
                                   : Outcome::Permanent(decision.text, decision.code);
    }
    AuthResultsInput input;
    input.authservId = me;
    input.spf = outcome.spf;
    input.spfIdentity = outcome.spfIdentity;
    input.dkim = outcome.dkim;
    input.dmarc = outcome.dmarc;
    field = FormatAuthenticationResults(input);
    insertion = platform::CopyInsertion(returnPathBytes_, field, forgedVerdicts_.Finish());
    return Outcome::Success();
}
