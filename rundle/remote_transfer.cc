#include "rundle/remote_transfer.h"

#include <functional>

#include "platform/file.h"

#include "server/log/syslog_client.h"
#include "server/support/file_lines.h"

#include "rundle/smtp_client.h"

namespace {

using Kind = RecipientOutcome::Kind;
// Streams the message into the client after 354; false when sending failed.
using BodySource = std::function<bool(SmtpClient&)>;

bool IsPositive(int code) { return code >= 200 && code < 300; }
bool IsPermanent(int code) { return code >= 500 && code < 600; }

void Settle(std::vector<RecipientOutcome*>& which, Kind kind, const std::string& reply) {
    for (RecipientOutcome* r : which) {
        r->kind = kind;
        r->reply = reply;
    }
}

std::string InReplyTo(const SmtpClient& client, const char* command) {
    return client.LastReply() + " (in reply to " + command + ")";
}

// What went wrong with `command`: the connection failure itself (code 0) or the reply.
std::string FailureText(const SmtpClient& client, int code, const char* command) {
    return code == 0 ? client.LastReply() : InReplyTo(client, command);
}

// STARTTLS when the host offers it and the target has a context, then EHLO again. True to
// go on (protected, or in the clear where that is allowed); false, with `lastError` set,
// to leave the host; `handshakeFailed` then tells whether a clear retry may help.
bool ProtectConversation(SmtpClient& client, const TransferTarget& target, const std::string& me,
                         bool useTls, std::string& lastError, bool& handshakeFailed) {
    if (useTls && target.tls != nullptr && client.OffersStartTls()) {
        int code = client.StartTls(*target.tls, target.tlsName);
        if (code == 0) {
            lastError = client.LastReply();
            handshakeFailed = true;
            return false;
        }
        if (code == 220) {
            code = client.Hello(me.c_str());
            if (!IsPositive(code)) {
                lastError = FailureText(client, code, "EHLO");
                return false;
            }
        }
    }
    if (target.requireTls && client.TlsProtocol() == nullptr) {
        lastError = target.tls == nullptr
                        ? "TLS required, but it cannot be set up here"
                        : "TLS required, but " + target.hostLabel + " does not offer STARTTLS";
        return false;
    }
    return true;
}

// Connects, greets, protects the conversation with TLS (ProtectConversation) and logs in
// where the target asks for it; notes the TLS version in every outcome. False, with the
// reason in `lastError` and the connection closed, when the next host should be tried;
// `handshakeFailed` then says that the host failed the TLS handshake it had offered.
bool OpenSession(SmtpClient& client, const std::string& address, const TransferTarget& target,
                 const std::string& me, bool useTls, std::vector<RecipientOutcome>& outcomes,
                 std::string& lastError, bool& handshakeFailed) {
    handshakeFailed = false;
    int code = client.Open(address.c_str(), target.port);
    if (code != 220) {
        lastError = FailureText(client, code, "greeting");
        client.Quit();
        return false;
    }
    code = client.Hello(me.c_str());
    if (!IsPositive(code)) {
        lastError = FailureText(client, code, "EHLO");
        client.Quit();
        return false;
    }
    if (!ProtectConversation(client, target, me, useTls, lastError, handshakeFailed)) {
        client.Quit();
        return false;
    }
    const std::string protocol = client.TlsProtocol() != nullptr ? client.TlsProtocol() : "";
    for (RecipientOutcome& r : outcomes) r.tls = protocol;
    if (target.authenticate) {
        code = client.Authenticate(target.user, target.password);
        if (code != 235) {
            // A refused login is a setting to fix, not a reason to give the mail up.
            lastError = FailureText(client, code, "AUTH");
            client.Quit();
            return false;
        }
    }
    return true;
}

// RCPT TO for every recipient: the accepted ones are collected in `accepted`, the refused
// ones settled with their reply. False when the connection was lost on the way: the
// accepted ones and every later recipient then wait for a retry, with the reason.
bool OfferRecipients(SmtpClient& client, std::vector<RecipientOutcome*>& all,
                     std::vector<RecipientOutcome*>& accepted, std::string& lastError) {
    for (RecipientOutcome* r : all) {
        const int code = client.Command("RCPT TO:<" + r->address + ">");
        if (code == 0) {
            lastError = client.LastReply();
            for (RecipientOutcome* rest : all) {
                if (rest->kind == Kind::Deferred && rest->reply.empty()) rest->reply = lastError;
            }
            Settle(accepted, Kind::Deferred, lastError);
            return false;
        }
        if (IsPositive(code)) {
            accepted.push_back(r);
        } else {
            r->kind = IsPermanent(code) ? Kind::Failed : Kind::Deferred;
            r->reply = InReplyTo(client, "RCPT TO");
        }
    }
    return true;
}

// DATA, the message and its end, settling every accepted recipient with the outcome.
void SendContent(SmtpClient& client, std::vector<RecipientOutcome*>& accepted,
                 const BodySource& body) {
    int code = client.Command("DATA");
    if (code != 354) {
        Settle(accepted, IsPermanent(code) ? Kind::Failed : Kind::Deferred,
               FailureText(client, code, "DATA"));
        client.Quit();
        return;
    }
    if (!body(client)) {
        Settle(accepted, Kind::Deferred, client.LastReply());
        return;
    }
    code = client.EndBody();
    if (IsPositive(code)) {
        Settle(accepted, Kind::Delivered, client.LastReply());
    } else {
        Settle(accepted, IsPermanent(code) ? Kind::Failed : Kind::Deferred,
               FailureText(client, code, "end of DATA"));
    }
    client.Quit();
}

// One attempt at one host, with STARTTLS where offered when `useTls`. Returns true when the
// host settled the transaction (every recipient now has its outcome), false when the next
// host should be tried; then `handshakeFailed` says that its TLS handshake failed.
bool TryHost(SmtpClient& client, const std::string& address, const TransferTarget& target,
             const std::string& me, const std::string& sender,
             std::vector<RecipientOutcome>& outcomes, const BodySource& body, bool useTls,
             std::string& lastError, bool& handshakeFailed) {
    if (!OpenSession(client, address, target, me, useTls, outcomes, lastError, handshakeFailed)) {
        return false;
    }

    std::vector<RecipientOutcome*> all;
    for (RecipientOutcome& r : outcomes) all.push_back(&r);
    const int code = client.Command("MAIL FROM:<" + sender + ">");
    if (!IsPositive(code)) {
        lastError = FailureText(client, code, "MAIL FROM");
        client.Quit();
        if (!IsPermanent(code)) return false;
        Settle(all, Kind::Failed, lastError);
        return true;
    }
    std::vector<RecipientOutcome*> accepted;
    if (!OfferRecipients(client, all, accepted, lastError)) return true;
    if (accepted.empty()) {
        client.Quit();
        return true;
    }
    SendContent(client, accepted, body);
    return true;
}

void Transfer(const TransferTarget& target, const std::string& me, uint32_t replyTimeout,
              const std::string& sender, std::vector<RecipientOutcome>& outcomes,
              const BodySource& body, SyslogClient& log) {
    for (RecipientOutcome& r : outcomes) {
        r.kind = Kind::Deferred;
        r.reply.clear();
        r.tls.clear();
        r.timedOut = false;
    }
    SmtpClient client(log, replyTimeout);
    std::string lastError = "no mail host for " + target.hostLabel;
    bool timedOut = false;
    // Notes a host that kept us waiting past a deadline on every recipient left deferred.
    const auto settled = [&outcomes, &timedOut, &client] {
        timedOut = timedOut || client.TimedOut();
        for (RecipientOutcome& r : outcomes) r.timedOut = timedOut && r.kind == Kind::Deferred;
    };
    for (const std::string& address : target.addresses) {
        bool handshakeFailed = false;
        if (TryHost(client, address, target, me, sender, outcomes, body, true, lastError,
                    handshakeFailed)) {
            settled();
            return;
        }
        timedOut = timedOut || client.TimedOut();
        // Opportunistic TLS (RFC 7435): a broken handshake does not keep the mail back.
        if (handshakeFailed && !target.requireTls &&
            TryHost(client, address, target, me, sender, outcomes, body, false, lastError,
                    handshakeFailed)) {
            settled();
            return;
        }
        timedOut = timedOut || client.TimedOut();
    }
    for (RecipientOutcome& r : outcomes) r.reply = lastError;
    settled();
}

}  // namespace

void TransferMessage(const TransferTarget& target, const std::string& me, uint32_t replyTimeout,
                     const std::string& sender, const std::string& copyPath,
                     std::vector<RecipientOutcome>& outcomes, SyslogClient& log) {
    const BodySource body = [&copyPath](SmtpClient& client) {
        platform::File copy;
        if (!copy.Open(copyPath.c_str(), platform::File::Mode::ReadExisting)) {
            client.Abort("message copy could not be opened");
            return false;
        }
        char first[1024];
        // The first line is the Return-Path the server wrote: the envelope, not content.
        if (ReadFileLine(copy, first, sizeof first - 1) == nullptr) {
            client.Abort("message copy could not be read");
            return false;
        }
        for (;;) {
            char buffer[16384];
            const long got = copy.Read(buffer, sizeof buffer);
            if (got < 0) {
                client.Abort("message copy could not be read");
                return false;
            }
            if (got == 0) return true;
            if (!client.SendBody(buffer, static_cast<size_t>(got))) return false;
        }
    };
    Transfer(target, me, replyTimeout, sender, outcomes, body, log);
}
