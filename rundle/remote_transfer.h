// Sending one queued message to one destination over SMTP: the recipients of one domain
// to that domain's mail hosts (tried in order until one takes the transaction), or every
// recipient to the relay host. Each recipient ends Delivered, Failed (a 5xx answer: it
// will not be tried again) or Deferred (4xx, time-out, no connection: try later), with
// the reply that decided it. Runs on the caller's thread.
#pragma once

#include <string>
#include <vector>

#include "server/tls/tls_context.h"

#include "rundle/remote_settings.h"

class SyslogClient;

struct RecipientOutcome {
    enum class Kind { Delivered, Failed, Deferred };
    std::string address;
    Kind kind = Kind::Deferred;
    std::string reply;  // the remote server's reply, or what went wrong
    std::string tls;    // the TLS version of the conversation that settled it; "" in clear
    // Deferred, and a host of the destination kept us waiting past the reply time-out on
    // the way (connect, reply or sending).
    bool timedOut = false;
};

struct TransferTarget {
    std::vector<std::string> addresses;  // numeric IPv4 or IPv6, best first
    unsigned short port = 25;
    std::string hostLabel;      // for the log: domain or relay host name
    bool authenticate = false;  // log in first (relay with RELAYUSER)
    std::string user;
    std::string password;  // never logged
    // STARTTLS whenever the host offers it, with this context (null: never). A context that
    // checks certificates wants `tlsName` on the host's certificate.
    const TlsContext* tls = nullptr;
    std::string tlsName;
    // Without TLS no transaction is begun (and no password sent): the host is left as if
    // it had not answered. Without it, a host whose handshake fails gets the message in
    // the clear on a new connection, as opportunistic TLS has it (RFC 7435).
    bool requireTls = false;
};

// Sends the message copy at `copyPath` (system form; its first line, the Return-Path,
// is not sent) from `sender` ("" for the null sender) to `outcomes[i].address` for every
// entry, filling in kind and reply. `me` is the EHLO name.
void TransferMessage(const TransferTarget& target, const std::string& me, uint32_t replyTimeout,
                     const std::string& sender, const std::string& copyPath,
                     std::vector<RecipientOutcome>& outcomes, SyslogClient& log);
