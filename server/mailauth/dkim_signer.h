// DkimSigner: the DKIM-Signature fields (RFC 6376; rsa-sha256 and, RFC 8463,
// ed25519-sha256) for one message fed in pieces as it streams in. The message is the whole
// of it as it will be stored: header fields, the empty line, the body; lines end in CR LF;
// no SMTP dot-stuffing. Memory stays bounded whatever the size: the body is hashed as it
// passes and only the header section is kept (up to kDkimMaxHeaderSection bytes; a larger
// one gets no signature). One signer per message, used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/mailauth/dkim_key_table.h"

constexpr size_t kDkimMaxHeaderSection = 1 << 20;

// For tests and for reproducing another signer's output; the defaults are what the server
// signs with.
struct DkimSignerOptions {
    // The h= list as given (names used as written, each instance bottom-up as RFC 6376
    // 5.4.2 says) instead of the server's own choice.
    std::vector<std::string> fieldsOverride;
    // The t= value instead of the time Finish is given.
    std::optional<int64_t> time;
    // An i= tag ("@example.org"), written after d= when not empty.
    std::string identity;
    // Write "q=dns/txt" after i=.
    bool queryTag = false;
    // What separates the names of h= (":"; " : " as some signers write it).
    std::string fieldSeparator = ":";
};

class DkimSigner {
  public:
    explicit DkimSigner(std::vector<const DkimKey*> keys, DkimSignerOptions options = {});
    ~DkimSigner();
    DkimSigner(const DkimSigner&) = delete;
    DkimSigner& operator=(const DkimSigner&) = delete;

    // The keys to sign with, replacing those given at construction; may be called any time
    // before Finish (for instance once FromDomain is known).
    void UseKeys(std::vector<const DkimKey*> keys);

    // The next piece of the message.
    void Feed(const char* data, size_t length);

    // True once the whole header section has been fed.
    bool HeaderComplete() const;

    // Says the last piece has been fed: a message that is all header fields (no empty line)
    // then has its header section complete for FromDomain. Finish does this itself.
    void EndOfInput();

    // The domain of the address in the message's From field, in lower case, once the header
    // section has been seen (or EndOfInput called); "" before that, and when there is no From
    // field, more than one, or a From field with other than exactly one address.
    std::string FromDomain() const;
    // Why FromDomain is "" once the whole message is in (EndOfInput called), in words: the
    // faults Finish names for the header section and its From fields, or "the From field
    // does not hold exactly one address with a domain"; "" when FromDomain names one.
    std::string FromProblem() const;

    // After the last piece: the DKIM-Signature fields to put on top of the message, one per
    // key, each folded at 78 columns (CR LF and a tab) and ending in CR LF. "" with `error`
    // set when the message cannot be signed: "the header section has no From field", "the
    // header section has 2 From fields", "the header section is larger than 1048576
    // bytes", "a header line has no colon", "no key to sign with", or a key fault.
    std::string Finish(int64_t unixTime, std::string& error);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The header fields the server signs, in h= order, lower case: each once per instance the
// message has, "from" once more than it occurs (so no From can be added unnoticed).
// `names` are the names of the message's header fields, top to bottom.
std::vector<std::string> DkimFieldsToSign(const std::vector<std::string>& names);
