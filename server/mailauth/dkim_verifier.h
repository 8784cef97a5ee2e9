// DkimVerifier: checks the DKIM-Signature fields of one incoming message (RFC 6376; the
// algorithms rsa-sha256 and, RFC 8463, ed25519-sha256; rsa-sha1 and RSA keys under 1024
// bits are refused as RFC 8301 says). The message is fed in pieces as it streams in, as
// stored: header fields, the empty line, the body; lines end in CR LF; no dot-stuffing.
// Only the header section is kept (up to kDkimMaxHeaderSection bytes); the body is hashed
// as it passes, once per distinct body canonicalisation and l= among the signatures. The
// first kDkimMaxSignatures signatures (top down) are checked, the rest ignored. The public
// keys come from a look-up callback. A signature whose l= leaves part of the body unsigned
// (text after the signed length) gets "policy", never "pass": it vouches for no message as a
// whole. One verifier per message, used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/dns/dns_resolver.h"

constexpr size_t kDkimMaxSignatures = 5;

// The result of one signature, named as in Authentication-Results (RFC 8601 2.7.1).
enum class DkimResult { Pass, Fail, Neutral, Policy, TempError, PermError };

// "pass", "fail", "neutral", "policy", "temperror", "permerror".
const char* DkimResultName(DkimResult result);

struct DkimVerdict {
    DkimResult result = DkimResult::PermError;
    std::string domain;     // d=, lower case ("" when the signature has none)
    std::string selector;   // s=
    std::string identity;   // i= (or "@" and d= when absent)
    std::string algorithm;  // a=
    std::string reason;     // why it did not pass, in words; "" on pass
    bool testing = false;   // the key record says t=y (the domain is testing DKIM)
};

// The TXT records of a name (SELECTOR._domainkey.DOMAIN; DMARC's _dmarc.DOMAIN too): Found
// with the texts, NoRecord or NoDomain, or Failed with its reason.
using DkimKeyLookup = std::function<DnsAnswer(const std::string& name)>;

// A look-up through `dns` (usually the process's caching resolver), each answer bounded by
// `deadline`. `dns` must outlive the function.
DkimKeyLookup TxtLookupThrough(DnsResolver& dns, DnsClock::time_point deadline);

struct DkimVerifierOptions {
    // How far t= may lie in the future (clocks differ) before the signature fails.
    int64_t clockSkewSeconds = 300;
};

class HeaderSection;

class DkimVerifier {
  public:
    explicit DkimVerifier(DkimKeyLookup lookup, DkimVerifierOptions options = {});
    ~DkimVerifier();
    DkimVerifier(const DkimVerifier&) = delete;
    DkimVerifier& operator=(const DkimVerifier&) = delete;

    // The next piece of the message.
    void Feed(const char* data, size_t length);

    // Says the last piece has been fed (a message without a body ends its header here);
    // Finish does this itself.
    void EndOfInput();

    // True once the whole header section has been fed.
    bool HeaderComplete() const;

    // The header section as fed so far (up to kDkimMaxHeaderSection bytes), for the other
    // readers of the same message, so that it is kept once.
    const HeaderSection& Header() const;

    // After the last piece: one verdict per signature checked, top down; empty when the
    // message has no DKIM-Signature field (dkim=none), or when its header section is larger
    // than kDkimMaxHeaderSection or malformed. `unixTime` is now, for t= and x=. Looks the
    // keys up; called once.
    std::vector<DkimVerdict> Finish(int64_t unixTime);

  private:
    struct State;
    std::unique_ptr<State> state_;
};
