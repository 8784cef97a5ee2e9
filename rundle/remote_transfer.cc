#include "rundle/remote_transfer.h"

#include "platform/file.h"

#include "server/log/syslog_client.h"
#include "server/support/file_lines.h"

#include "smtpclient/connector.h"

namespace {

using Kind = RecipientOutcome::Kind;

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

// Streams the copy (without its first line, the Return-Path the server wrote: the
// envelope, not content) into the client after 354. False when sending failed.
bool SendCopy(SmtpClient& client, const std::string& copyPath) {
    platform::File copy;
    if (!copy.Open(copyPath.c_str(), platform::File::Mode::ReadExisting)) {
        client.Abort("message copy could not be opened");
        return false;
    }
    char first[1024];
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
}

}  // namespace

RemoteConversation::RemoteConversation(const TransferTarget& target, const std::string& me,
                                       uint32_t replyTimeout, SyslogClient& log,
                                       Connector* connector)
    : target_(target), me_(me), transcript_(log), client_(transcript_, replyTimeout) {
    if (connector != nullptr) client_.SetConnector(*connector);
}

RemoteConversation::~RemoteConversation() { Close(); }

void RemoteConversation::Close() {
    if (heldOutcomes_ != nullptr) EndHeld(true);
    client_.Quit();
    needsReset_ = false;
    messages_ = 0;
}

// STARTTLS when the host offers it and the target has a context, then EHLO again. True to
// go on (protected, or in the clear where that is allowed); false, with `lastError` set,
// to leave the host; `handshakeFailed` then tells whether a clear retry may help.
bool RemoteConversation::ProtectConversation(bool useTls, std::string& lastError,
                                             bool& handshakeFailed) {
    if (useTls && target_.tls != nullptr && client_.OffersStartTls()) {
        int code = client_.StartTls(*target_.tls, target_.tlsName);
        if (code == 0) {
            lastError = client_.LastReply();
            handshakeFailed = true;
            return false;
        }
        if (code == 220) {
            code = client_.Hello(me_.c_str());
            if (!IsPositive(code)) {
                lastError = FailureText(client_, code, "EHLO");
                return false;
            }
        }
    }
    if (target_.requireTls && client_.TlsProtocol() == nullptr) {
        lastError = target_.tls == nullptr
                        ? "TLS required, but it cannot be set up here"
                        : "TLS required, but " + target_.hostLabel + " does not offer STARTTLS";
        return false;
    }
    return true;
}

// Connects, greets, protects the conversation with TLS (ProtectConversation) and logs in
// where the target asks for it. False, with the reason in `lastError` and the connection
// closed, when the next host should be tried; `handshakeFailed` then says that the host
// failed the TLS handshake it had offered.
bool RemoteConversation::OpenSession(const std::string& address, bool useTls,
                                     std::string& lastError, bool& handshakeFailed) {
    handshakeFailed = false;
    needsReset_ = false;
    messages_ = 0;
    const TlsContext* implicit = target_.implicitTls ? target_.tls : nullptr;
    if (target_.implicitTls && implicit == nullptr) {
        lastError = "TLS from the first byte wanted, but it cannot be set up here";
        return false;
    }
    int code = client_.Open(address.c_str(), target_.port, implicit, target_.tlsName);
    if (code != 220) {
        lastError = FailureText(client_, code, "greeting");
        // A host that took the connection and said nothing, or refused our handshake, is
        // likely spoken to in the wrong way: say what to check.
        const bool silent =
            code == 0 && client_.TimedOut() && client_.LastReply().rfind("no reply from", 0) == 0;
        if (silent && !target_.silentHint.empty()) lastError += " (" + target_.silentHint + ")";
        if (client_.HandshakeFailed() && !target_.handshakeHint.empty()) {
            lastError += " (" + target_.handshakeHint + ")";
        }
        client_.Quit();
        return false;
    }
    code = client_.Hello(me_.c_str());
    if (!IsPositive(code)) {
        lastError = FailureText(client_, code, "EHLO");
        client_.Quit();
        return false;
    }
    if (!ProtectConversation(useTls, lastError, handshakeFailed)) {
        client_.Quit();
        return false;
    }
    if (target_.authenticate) {
        code = client_.Authenticate(target_.user, target_.password);
        if (code != 235) {
            // A refused login is a setting to fix, not a reason to give the mail up.
            lastError = FailureText(client_, code, "AUTH");
            client_.Quit();
            return false;
        }
    }
    relay_ = target_.hostLabel + "[" + address + "]:" + std::to_string(target_.port);
    return true;
}

void RemoteConversation::SendContent(const std::string& copyPath,
                                     std::vector<RecipientOutcome*>& accepted) {
    if (!SendCopy(client_, copyPath)) {
        Settle(accepted, Kind::Deferred, client_.LastReply());
        return;
    }
    if (holdEnd_ && current_ != nullptr && client_.OffersPipelining()) {
        // The end goes with the next transaction's commands; until its reply the
        // transaction is open, but the end, not RSET, closes it.
        client_.HoldEnd();
        heldOutcomes_ = current_;
        heldAccepted_ = accepted;
        needsReset_ = false;
        return;
    }
    const int code = client_.EndBody();
    if (IsPositive(code)) {
        Settle(accepted, Kind::Delivered, client_.LastReply());
    } else {
        Settle(accepted, IsPermanent(code) ? Kind::Failed : Kind::Deferred,
               FailureText(client_, code, "end of DATA"));
    }
    // The reply to the end closes the transaction; without one the connection is gone.
    needsReset_ = false;
}

void RemoteConversation::SettleHeld(int code) {
    if (heldOutcomes_ == nullptr) return;
    if (IsPositive(code)) {
        Settle(heldAccepted_, Kind::Delivered, client_.LastReply());
    } else {
        Settle(heldAccepted_, IsPermanent(code) ? Kind::Failed : Kind::Deferred,
               FailureText(client_, code, "end of DATA"));
    }
    // The host kept us waiting for the reply: noted as for a message of its own.
    if (code == 0 && client_.TimedOut()) {
        for (RecipientOutcome* r : heldAccepted_) r->timedOut = true;
    }
    if (code == 0 && client_.Violated()) {
        for (RecipientOutcome* r : heldAccepted_) r->violated = true;
    }
    heldOutcomes_ = nullptr;
    heldAccepted_.clear();
}

void RemoteConversation::EndHeld(bool quit) {
    if (heldOutcomes_ != nullptr) SettleHeld(client_.EndBody(quit));
    if (quit) Close();
}

RemoteConversation::Step RemoteConversation::OneByOne(const std::string& sender,
                                                      const std::string& copyPath,
                                                      std::vector<RecipientOutcome*>& all,
                                                      std::string& lastError) {
    int code = client_.Command("MAIL FROM:<" + sender + ">");
    if (!IsPositive(code)) {
        lastError = FailureText(client_, code, "MAIL FROM");
        if (!IsPermanent(code)) return Step::TryElsewhere;
        Settle(all, Kind::Failed, lastError);
        return Step::Settled;
    }
    needsReset_ = true;
    std::vector<RecipientOutcome*> accepted;
    for (RecipientOutcome* r : all) {
        code = client_.Command("RCPT TO:<" + r->address + ">");
        if (code == 0) {
            // Lost on the way: the accepted ones and every later one wait for a retry.
            for (RecipientOutcome* rest : all) {
                if (rest->kind == Kind::Deferred && rest->reply.empty()) {
                    rest->reply = client_.LastReply();
                }
            }
            Settle(accepted, Kind::Deferred, client_.LastReply());
            return Step::Settled;
        }
        if (IsPositive(code)) {
            accepted.push_back(r);
        } else {
            r->kind = IsPermanent(code) ? Kind::Failed : Kind::Deferred;
            r->reply = InReplyTo(client_, "RCPT TO");
        }
    }
    if (accepted.empty()) return Step::Settled;
    code = client_.Command("DATA");
    if (code != 354) {
        Settle(accepted, IsPermanent(code) ? Kind::Failed : Kind::Deferred,
               FailureText(client_, code, "DATA"));
        return Step::Settled;
    }
    SendContent(copyPath, accepted);
    return Step::Settled;
}

// RFC 2920: MAIL, every RCPT and DATA go in one write; a reply is read for each, in order,
// whatever the ones before said (a refused MAIL or no accepted RCPT makes the server
// refuse DATA; a server that takes DATA all the same gets an empty message ended at once).
RemoteConversation::Step RemoteConversation::Pipelined(const std::string& sender,
                                                       const std::string& copyPath,
                                                       std::vector<RecipientOutcome*>& all,
                                                       std::string& lastError) {
    std::vector<std::string> group;
    group.reserve(all.size() + 2);
    group.push_back("MAIL FROM:<" + sender + ">");
    for (const RecipientOutcome* r : all) group.push_back("RCPT TO:<" + r->address + ">");
    group.push_back("DATA");
    // The end of the message before, held back, goes at the head of the group.
    const bool carriesEnd = client_.HoldsEnd();
    if (!client_.SendGroup(group)) {
        if (carriesEnd) SettleHeld(0);
        lastError = client_.LastReply();
        return Step::TryElsewhere;
    }
    if (carriesEnd) {
        const int endCode = client_.EndReply();
        SettleHeld(endCode);
        if (endCode == 0) {
            // Gone before its reply: that message waits for a retry, this one tries anew.
            lastError = client_.LastReply();
            return Step::TryElsewhere;
        }
    }
    const int mailCode = client_.NextReply();
    if (mailCode == 0) {
        lastError = client_.LastReply();
        return Step::TryElsewhere;
    }
    const bool mailTaken = IsPositive(mailCode);
    const std::string mailReply = InReplyTo(client_, "MAIL FROM");
    if (mailTaken) needsReset_ = true;
    std::vector<RecipientOutcome*> accepted;
    for (RecipientOutcome* r : all) {
        const int code = client_.NextReply();
        if (code == 0) break;
        if (!mailTaken) continue;  // refused for want of a transaction
        if (IsPositive(code)) {
            accepted.push_back(r);
        } else {
            r->kind = IsPermanent(code) ? Kind::Failed : Kind::Deferred;
            r->reply = InReplyTo(client_, "RCPT TO");
        }
    }
    const int dataCode = client_.IsOpen() ? client_.NextReply() : 0;
    if (!mailTaken) {
        if (dataCode == 354) client_.EndBody();
        lastError = mailReply;
        if (!IsPermanent(mailCode)) {
            client_.Quit();
            return Step::TryElsewhere;
        }
        Settle(all, Kind::Failed, lastError);
        return Step::Settled;
    }
    if (dataCode == 0) {
        // Lost on the way: whoever has no reply yet, and the accepted ones, wait.
        for (RecipientOutcome* r : all) {
            if (r->kind == Kind::Deferred && r->reply.empty()) r->reply = client_.LastReply();
        }
        Settle(accepted, Kind::Deferred, client_.LastReply());
        return Step::Settled;
    }
    if (dataCode != 354) {
        Settle(accepted, IsPermanent(dataCode) ? Kind::Failed : Kind::Deferred,
               InReplyTo(client_, "DATA"));
        return Step::Settled;
    }
    if (accepted.empty()) {
        if (client_.EndBody() != 0) needsReset_ = false;
        return Step::Settled;
    }
    SendContent(copyPath, accepted);
    return Step::Settled;
}

RemoteConversation::Step RemoteConversation::Transaction(const std::string& sender,
                                                         const std::string& copyPath,
                                                         std::vector<RecipientOutcome>& outcomes,
                                                         std::string& lastError) {
    // Only a pipelining connection carries an end with the next commands.
    if (heldOutcomes_ != nullptr && !client_.OffersPipelining()) EndHeld(false);
    if (needsReset_) {
        const int code = client_.Command("RSET");
        if (!IsPositive(code)) {
            lastError = FailureText(client_, code, "RSET");
            client_.Quit();
            return Step::TryElsewhere;
        }
        needsReset_ = false;
    }
    const char* protocol = client_.TlsProtocol();
    std::vector<RecipientOutcome*> all;
    for (RecipientOutcome& r : outcomes) {
        r.kind = Kind::Deferred;
        r.reply.clear();
        r.tls = protocol != nullptr ? protocol : "";
        r.relay = relay_;
        all.push_back(&r);
    }
    const Step step = client_.OffersPipelining() ? Pipelined(sender, copyPath, all, lastError)
                                                 : OneByOne(sender, copyPath, all, lastError);
    if (step == Step::TryElsewhere) {
        client_.Quit();
        for (RecipientOutcome& r : outcomes) r.reply.clear();
        return step;
    }
    ++messages_;
    return step;
}

void RemoteConversation::Deliver(const std::string& logId, const std::string& sender,
                                 const std::string& copyPath,
                                 std::vector<RecipientOutcome>& outcomes, bool holdEnd) {
    // A held end cannot outlive its connection.
    if (heldOutcomes_ != nullptr && !client_.IsOpen()) SettleHeld(0);
    client_.SetLogPrefix(logId.empty() ? std::string() : logId + ": ");
    current_ = &outcomes;
    holdEnd_ = holdEnd;
    for (RecipientOutcome& r : outcomes) {
        r.kind = Kind::Deferred;
        r.reply.clear();
        r.tls.clear();
        r.relay = "none";
        r.timedOut = false;
        r.violated = false;
    }
    std::string lastError = "no mail host for " + target_.hostLabel;
    std::string lastRelay = "none";
    bool timedOut = false;
    std::string violation;  // how a host broke the protocol, the first time one did
    const auto noteHost = [&timedOut, &violation, this] {
        timedOut = timedOut || client_.TimedOut();
        if (violation.empty() && client_.Violated()) violation = client_.LastReply();
    };
    // Notes a host that kept us waiting past a deadline, or broke the protocol, on every
    // recipient left deferred.
    const auto settled = [&outcomes, &timedOut, &violation, &noteHost, this] {
        noteHost();
        for (RecipientOutcome& r : outcomes) {
            r.timedOut = timedOut && r.kind == Kind::Deferred;
            r.violated = !violation.empty() && r.kind == Kind::Deferred;
        }
        client_.SetLogPrefix(std::string());
        current_ = nullptr;
        holdEnd_ = false;
    };
    // A connection kept from the message before: when the host has closed it meanwhile
    // (nothing was settled), a new one takes the message.
    if (client_.IsOpen()) {
        if (Transaction(sender, copyPath, outcomes, lastError) == Step::Settled) {
            settled();
            return;
        }
        lastRelay = relay_;
        noteHost();
    }
    for (const std::string& address : target_.addresses) {
        for (const bool useTls : {true, false}) {
            bool handshakeFailed = false;
            if (OpenSession(address, useTls, lastError, handshakeFailed)) {
                lastRelay = relay_;
                if (Transaction(sender, copyPath, outcomes, lastError) == Step::Settled) {
                    settled();
                    return;
                }
            }
            noteHost();
            // Opportunistic TLS (RFC 7435): a broken handshake does not keep the mail back.
            if (!handshakeFailed || target_.requireTls || target_.implicitTls) break;
        }
    }
    for (RecipientOutcome& r : outcomes) {
        r.reply = lastError;
        r.relay = lastRelay;
    }
    settled();
}
