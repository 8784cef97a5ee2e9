/*
 * Checks the DKIM signatures of one message while it streams past. The header section takes the
 * fed bytes and passes body bytes on; before the first of these is used, Start reads the
 * signatures and sets up the running hashes they need. Body bytes then go through the simple and
 * relaxed canonicalisers into two buffers, which Flush empties into those hashes. Finish closes
 * canonicalisers and digests, and then lets Check fetch the key of each undecided signature and
 * test it. Once decided, a signature skips the later steps. All of this shares one State, so
 * pieces must come in message order and Finish last.
 */
#include "server/mailauth/dkim_verifier.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/ascii_case.h"
#include "common/base64.h"

#include "server/mailauth/dkim_signer.h"
#include "server/mailauth/dkim_text.h"
#include "server/mailauth/header_section.h"

namespace {

// Canonical bytes gathered before hashing, so that small pieces do not each cost a digest call per
// hash. It is a threshold, not a cap: a buffer can pass it by part of the last piece appended.
constexpr size_t kBodyChunk = 64 << 10;
// LoadPublicKey spells this number out in its refusal text, so the two must change together.
constexpr size_t kMinimumRsaBits = 1024;

using MdContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using PublicKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Null when the allocation fails; Start and VerifySignature both test for that before use.
MdContext NewMdContext() { return MdContext(EVP_MD_CTX_new(), EVP_MD_CTX_free); }

enum class Algorithm { RsaSha256, Ed25519Sha256 };

// What one signature says, once its tags have been checked.
struct Signature {
    size_t field = 0;  // index into the header's fields
    std::vector<DkimTag> tags;
    std::string valueText;   // the field's text after the colon, where the tags point
    // Tag positions count within valueText; adding this turns them into positions in the whole
    // field, which HeaderData needs to cut out the b= value.
    size_t valueOffset = 0;  // where valueText starts in the field's text
    DkimVerdict verdict;     // result set only when the signature is already decided
    bool decided = false;
    Algorithm algorithm = Algorithm::RsaSha256;
    bool relaxedHeader = false, relaxedBody = false;
    // Unset means the whole body is signed, which is not the same as l=0, where none of it is.
    std::optional<uint64_t> length;  // l=
    // Lower case, in the order of h= with repeats kept, because order and repetition both change
    // the signed data.
    std::vector<std::string> signedFields;
    std::string bodyHash, signature;  // bh= and b=, decoded
    // Unset when the tag is absent; Check then skips the matching test.
    std::optional<int64_t> time, expires;
    // An index, because a pointer into the vector could dangle while Start is still adding hashes.
    // It means nothing for a signature decided in ReadSignature, which gets no hash.
    size_t hashIndex = 0;  // into State::hashes
};

// One body hash: a canonical form, how many of its bytes (l=), and the SHA-256 so far.
struct BodyHash {
    bool relaxed = false;
    std::optional<uint64_t> limit;
    // Never more than limit, so limit - hashed in Flush cannot wrap.
    uint64_t hashed = 0;  // canonical bytes given to the hash
    // Goes on counting past limit; Check compares it with l= to find a body that is too short or
    // only partly signed.
    uint64_t seen = 0;    // canonical bytes of the body in all
    MdContext context = NewMdContext();
    // Set by Start and cleared by the first digest step that fails, after which the hash stays
    // unusable.
    bool ok = false;
    // Raw bytes, not hex or base64, filled in by Finish and compared with the decoded bh=.
    std::string digest;
};

// Takes plain digits, with no sign or space. After a false return `value` may hold a partial
// number, so it must not be used.
bool ParseNumber(std::string_view text, size_t maxDigits, uint64_t& value) {
    if (text.empty() || text.size() > maxDigits) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap silently. With
        // 1844674407370955161 read so far, a next digit 5 gives exactly UINT64_MAX and passes; for
        // 6 the bound drops to 1844674407370955160 and the number is refused.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

// A domain name or selector as DNS labels: letters, digits, "-", "_", dots between labels.
bool IsDomainName(std::string_view name) {
    // The loop notices an empty label only when it meets a dot, so a dot at the very end has to be
    // refused here.
    if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.')
        return false;
    size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        // The count rises with each good character, so the 64th in one label is refused.
        if (!ok || ++label > 63) return false;
    }
    return true;
}

// `sub` is `domain` or a name below it (both lower case).
bool IsSameOrBelow(std::string_view sub, std::string_view domain) {
    if (sub == domain) return true;
    // The dot test keeps out names that merely end alike: under example.com, mail.example.com
    // passes, while badexample.com has a "d" before the suffix and fails. The size test comes
    // first so that the index cannot wrap.
    return sub.size() > domain.size() && sub.substr(sub.size() - domain.size()) == domain &&
           sub[sub.size() - domain.size() - 1] == '.';
}

// The colon-separated items of a tag value, each without white space.
std::vector<std::string> ColonList(std::string_view value) {
    std::vector<std::string> items;
    size_t at = 0;
    // Empty items are kept: "" gives one empty item and "a::b" gives three. The callers decide
    // what an empty item means.
    for (;;) {
        const size_t colon = value.find(':', at);
        items.push_back(DkimWithoutSpace(value.substr(
            at, colon == std::string_view::npos ? std::string_view::npos : colon - at)));
        if (colon == std::string_view::npos) break;
        at = colon + 1;
    }
    return items;
}

// The public key of a key record's p= for `algorithm`; null with `reason` set when unusable.
PublicKey LoadPublicKey(const std::string& der, Algorithm algorithm, DkimResult& result,
                        std::string& reason) {
    PublicKey key(nullptr, EVP_PKEY_free);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    if (algorithm == Algorithm::Ed25519Sha256) {
        // An Ed25519 key is published as 32 raw bytes with no DER around it. Any other length
        // leaves the key null and ends in the error below.
        if (der.size() == 32)
            key.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, p, der.size()));
        if (!key) {
            // OpenSSL queues its errors per thread; left there, they could be taken for the
            // failure of some later, unrelated call.
            ERR_clear_error();
            result = DkimResult::PermError;
            reason = "the key record's p= is not an Ed25519 public key";
        }
        return key;
    }
    key.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    if (!key) {  // some publish the bare RSAPublicKey
        // d2i_PUBKEY takes p by address and may move it, so the second attempt starts from the
        // first byte again.
        p = reinterpret_cast<const unsigned char*>(der.data());
        key.reset(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
    }
    ERR_clear_error();
    // The first format can carry keys of other kinds as well, so a successful parse does not yet
    // prove that this one is RSA.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        key.reset();
        result = DkimResult::PermError;
        reason = "the key record's p= is not an RSA public key";
        return key;
    }
    const int bits = EVP_PKEY_get_bits(key.get());
    // A short key parses well, so it gets Fail rather than the PermError of an unreadable one.
    // 1023 bits are refused, 1024 accepted.
    if (bits < static_cast<int>(kMinimumRsaBits)) {
        key.reset();
        result = DkimResult::Fail;
        reason = "the RSA key has " + std::to_string(bits) + " bits, fewer than 1024";
    }
    return key;
}

// Covers the header data alone. The body is bound in only through bh=, which is part of that data,
// so Check must compare the body hash as well.
bool VerifySignature(EVP_PKEY* key, Algorithm algorithm, const std::string& data,
                     const std::string& signature) {
    MdContext context = NewMdContext();
    if (!context) return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    const unsigned char* message = reinterpret_cast<const unsigned char*>(data.data());
    size_t messageLength = data.size();
    const EVP_MD* md = EVP_sha256();
    if (algorithm == Algorithm::Ed25519Sha256) {
        // RFC 8463: PureEdDSA over the SHA-256 hash of the header data.
        if (EVP_Digest(data.data(), data.size(), digest, &digestLength, EVP_sha256(), nullptr) != 1)
            return false;
        message = digest;
        messageLength = digestLength;
        // Ed25519 has its own hash built in, and OpenSSL accepts no separate digest for it.
        md = nullptr;
    }
    // OpenSSL returns 0 for a mismatch and may return a negative number for other errors, so
    // anything but 1 counts as not verified.
    const bool ok =
        EVP_DigestVerifyInit(context.get(), nullptr, md, nullptr, key) == 1 &&
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), message, messageLength) == 1;
    ERR_clear_error();
    return ok;
}

}  // namespace

const char* DkimResultName(DkimResult result) {
    switch (result) {
        case DkimResult::Pass:
            return "pass";
        case DkimResult::Fail:
            return "fail";
        case DkimResult::Neutral:
            return "neutral";
        case DkimResult::Policy:
            return "policy";
        case DkimResult::TempError:
            return "temperror";
        case DkimResult::PermError:
            return "permerror";
    }
    // Reached only by a value outside the enum. With no default case, compilers can warn when a
    // new result is left out above.
    return "permerror";
}

DkimKeyLookup TxtLookupThrough(DnsResolver& dns, DnsClock::time_point deadline) {
    // The deadline is a fixed point in time captured by value, so all look-ups made through one
    // function share it; a later key does not get a fresh allowance.
    return [&dns, deadline](const std::string& name) {
        return dns.Lookup(DnsQuery{name, DnsType::Txt}, deadline);
    };
}

// What lives from one call to the next. Start fills signatures and hashes once and neither grows
// afterwards, so hashIndex stays valid. started and finished go from false to true and never back.
struct DkimVerifier::State {
    DkimKeyLookup lookup;
    DkimVerifierOptions options;
    HeaderSection header{kDkimMaxHeaderSection};
    bool started = false;  // the signatures have been read and the body hashes set up
    std::vector<Signature> signatures;
    std::vector<BodyHash> hashes;
    DkimSimpleBody simpleBody;
    DkimRelaxedBody relaxedBody;
    std::string simpleBuffer, relaxedBuffer;
    bool finished = false;

    void Start();
    void ReadSignature(Signature& sig);
    // Returns nothing, so that callers can write `return Decide(...)` and stop at the first fault.
    // A second call would overwrite the first verdict; Start and Finish therefore test decided
    // before going on with a signature.
    void Decide(Signature& sig, DkimResult result, std::string reason) {
        sig.decided = true;
        sig.verdict.result = result;
        sig.verdict.reason = std::move(reason);
    }
    // Gives one buffer to every hash of that canonical form, then empties it. Hashes of the same
    // form differ only in their limit.
    void Flush(bool relaxed) {
        std::string& buffer = relaxed ? relaxedBuffer : simpleBuffer;
        if (buffer.empty()) return;
        for (BodyHash& hash : hashes) {
            if (hash.relaxed != relaxed) continue;
            hash.seen += buffer.size();
            uint64_t take = buffer.size();
            // With l=100 and 70 bytes hashed, a buffer of 50 adds just 30. seen still grows by the
            // full 50 to 120, from which Check learns that 20 bytes are unsigned.
            if (hash.limit) take = std::min<uint64_t>(take, *hash.limit - hash.hashed);
            if (take > 0 && hash.ok)
                hash.ok = EVP_DigestUpdate(hash.context.get(), buffer.data(), take) == 1;
            hash.hashed += take;
        }
        buffer.clear();
    }
    // A form no hash uses is not canonicalised at all. When every signature was decided while
    // being read, the body passes without any work.
    bool Wants(bool relaxed) const {
        return std::any_of(hashes.begin(), hashes.end(),
                           [relaxed](const BodyHash& h) { return h.relaxed == relaxed; });
    }
    void FeedBody(std::string_view data) {
        // The hashes decide which forms are wanted, so they must exist before the first body byte
        // is handled; the body is not kept and could not be hashed afterwards.
        if (!started) Start();
        if (Wants(false))
            simpleBody.Feed(data, [this](std::string_view bytes) {
                simpleBuffer.append(bytes);
                if (simpleBuffer.size() >= kBodyChunk) Flush(false);
            });
        // Two signatures may use different body forms, so both canonicalisers can run side by
        // side, each over the same full data.
        if (Wants(true))
            relaxedBody.Feed(data, [this](std::string_view bytes) {
                relaxedBuffer.append(bytes);
                if (relaxedBuffer.size() >= kBodyChunk) Flush(true);
            });
    }
    void Check(Signature& sig, int64_t now);
    std::string HeaderData(const Signature& sig) const;
};

// Reads the first kDkimMaxSignatures DKIM-Signature fields and sets up their body hashes.
void DkimVerifier::State::Start() {
    // Set before the fault test, so that a malformed header is not examined again for each body
    // piece. It leaves no signatures, and Finish returns an empty list.
    started = true;
    if (!header.Fault().empty()) return;
    const std::vector<HeaderField>& fields = header.Fields();
    // Faulty signatures count towards the limit too, so it bounds the hashes and key look-ups that
    // one message can cause.
    for (size_t i = 0; i < fields.size() && signatures.size() < kDkimMaxSignatures; ++i) {
        // Relies on HeaderSection giving field names in lower case, as does the comparison in
        // HeaderData.
        if (fields[i].name != "dkim-signature") continue;
        Signature sig;
        sig.field = i;
        ReadSignature(sig);
        if (!sig.decided) {
            // An unset optional equals no number, so a signature without l= and one with l=0 get
            // separate hashes, while two with the same form and no l= share one.
            auto same = [&sig](const BodyHash& h) {
                return h.relaxed == sig.relaxedBody && h.limit == sig.length;
            };
            auto found = std::find_if(hashes.begin(), hashes.end(), same);
            // When nothing was found this equals hashes.size(), which is the place the push_back
            // below fills.
            sig.hashIndex = static_cast<size_t>(found - hashes.begin());
            if (found == hashes.end()) {
                BodyHash hash;
                hash.relaxed = sig.relaxedBody;
                hash.limit = sig.length;
                hash.ok = hash.context &&
                          EVP_DigestInit_ex(hash.context.get(), EVP_sha256(), nullptr) == 1;
                hashes.push_back(std::move(hash));
            }
        }
        signatures.push_back(std::move(sig));
    }
}

// The tags of one signature, checked as far as they can be without the key (RFC 6376 3.5,
// 6.1.1); a signature found faulty here is decided.
void DkimVerifier::State::ReadSignature(Signature& sig) {
    const std::string_view text = header.FieldText(header.Fields()[sig.field]);
    // For "DKIM-Signature: v=1" the offset is 15, and valueText begins with the space after the
    // colon.
    sig.valueOffset = text.find(':') + 1;
    sig.valueText = std::string(text.substr(sig.valueOffset));
    const std::string fault = DkimParseTags(sig.valueText, sig.tags);
    if (!fault.empty()) return Decide(sig, DkimResult::PermError, fault);
    auto tag = [&sig](const char* name) { return DkimFindTag(sig.tags, name); };
    // These three enter the verdict before they are checked, so a signature refused further down
    // still reports which domain, selector and algorithm it named.
    if (const DkimTag* d = tag("d")) sig.verdict.domain = LowerAscii(d->value);
    if (const DkimTag* s = tag("s")) sig.verdict.selector = LowerAscii(s->value);
    if (const DkimTag* a = tag("a")) sig.verdict.algorithm = LowerAscii(a->value);
    // Tests presence only; an empty value gets through and is left to the checks of the single
    // tags below. From here on these seven tags can be used without a null test.
    for (const char* required : {"v", "a", "b", "bh", "d", "h", "s"})
        if (!tag(required))
            return Decide(sig, DkimResult::PermError,
                          std::string("the signature has no ") + required + "= tag");
    if (tag("v")->value != "1")
        return Decide(sig, DkimResult::PermError, "the signature's version is not v=1");
    if (sig.verdict.algorithm == "rsa-sha256") {
        sig.algorithm = Algorithm::RsaSha256;
    } else if (sig.verdict.algorithm == "ed25519-sha256") {
        sig.algorithm = Algorithm::Ed25519Sha256;
    } else if (sig.verdict.algorithm == "rsa-sha1") {
        // A name that is known but refused, hence Fail and not the PermError of an unknown one.
        return Decide(sig, DkimResult::Fail, "rsa-sha1 signatures are not accepted");
    } else {
        return Decide(sig, DkimResult::PermError, "unknown algorithm a=" + sig.verdict.algorithm);
    }
    // Without c= both flags stay false, meaning simple/simple. A missing second half is simple
    // too, so c=relaxed means a relaxed header and a simple body.
    if (const DkimTag* c = tag("c")) {
        const std::string value = LowerAscii(c->value);
        const size_t slash = value.find('/');
        const std::string head = value.substr(0, slash);
        const std::string body = slash == std::string::npos ? "simple" : value.substr(slash + 1);
        if ((head != "simple" && head != "relaxed") || (body != "simple" && body != "relaxed"))
            return Decide(sig, DkimResult::PermError, "unknown canonicalisation c=" + c->value);
        sig.relaxedHeader = head == "relaxed";
        sig.relaxedBody = body == "relaxed";
    }
    // The extra dot test refuses a single label such as d=com. A selector may be a single label,
    // so its test below has none.
    if (!IsDomainName(sig.verdict.domain) || sig.verdict.domain.find('.') == std::string::npos)
        return Decide(sig, DkimResult::PermError, "bad domain d=" + sig.verdict.domain);
    if (!IsDomainName(sig.verdict.selector))
        return Decide(sig, DkimResult::PermError, "bad selector s=" + sig.verdict.selector);
    // The leading "@" lets Check find the identity's domain in the same way whether or not i= was
    // given.
    sig.verdict.identity = "@" + sig.verdict.domain;
    if (const DkimTag* i = tag("i")) {
        sig.verdict.identity = i->value;
        // The last "@" counts, because a quoted local part may contain one itself.
        const size_t at = i->value.rfind('@');
        if (at == std::string::npos ||
            !IsSameOrBelow(LowerAscii(i->value.substr(at + 1)), sig.verdict.domain))
            return Decide(sig, DkimResult::PermError,
                          "the identity i=" + i->value + " is not within d=" + sig.verdict.domain);
    }
    if (const DkimTag* q = tag("q")) {
        const std::vector<std::string> methods = ColonList(q->value);
        // One known method is enough, and unknown ones beside it are ignored. An absent q= is
        // accepted as it is.
        if (std::none_of(methods.begin(), methods.end(),
                         [](const std::string& m) { return EqualNoCase(m, "dns/txt"); }))
            return Decide(sig, DkimResult::PermError, "no known query method in q=" + q->value);
    }
    bool hasFrom = false;
    for (const std::string& name : ColonList(tag("h")->value)) {
        // An empty h= ends here too, since ColonList gives one empty item for it.
        if (name.empty()) return Decide(sig, DkimResult::PermError, "h= names an empty field");
        hasFrom = hasFrom || EqualNoCase(name, "from");
        sig.signedFields.push_back(LowerAscii(name));
    }
    // If From were not signed, the author shown to the reader could change without breaking the
    // signature.
    if (!hasFrom) return Decide(sig, DkimResult::PermError, "h= does not name From");
    if (const DkimTag* l = tag("l")) {
        uint64_t length = 0;
        // Many digits may be written, but a value beyond 64 bits fails in ParseNumber, so past
        // twenty digits only leading zeros can make the number acceptable.
        if (!ParseNumber(l->value, 76, length))
            return Decide(sig, DkimResult::PermError, "bad body length l=" + l->value);
        sig.length = length;
    }
    for (const char* name : {"t", "x"}) {
        const DkimTag* t = tag(name);
        if (!t) continue;
        uint64_t value = 0;
        // The form is checked apart from the value, so that a false from ParseNumber below can
        // only mean more than twelve digits, not a stray character.
        const bool digits = !t->value.empty() && t->value.size() <= 40 &&
                            t->value.find_first_not_of("0123456789") == std::string::npos;
        if (!digits)
            return Decide(sig, DkimResult::PermError,
                          std::string("bad time ") + name + "=" + t->value);
        // Times beyond twelve digits are taken as the far future.
        if (!ParseNumber(t->value, 12, value)) value = uint64_t{1} << 60;
        (name[0] == 't' ? sig.time : sig.expires) = static_cast<int64_t>(value);
    }
    if (sig.time && sig.expires && *sig.expires <= *sig.time)
        return Decide(sig, DkimResult::PermError, "x= is not later than t=");
    // The length is not tested here: a decoded value of any size other than the digest's cannot
    // equal it, and so fails in Check.
    if (!Base64DecodeStrict(tag("bh")->value, sig.bodyHash))
        return Decide(sig, DkimResult::PermError, "bh= is not base64");
    if (!Base64DecodeStrict(tag("b")->value, sig.signature) || sig.signature.empty())
        return Decide(sig, DkimResult::PermError, "b= is not base64");
}

// The data the signature signs: the fields of h= (each name's instances bottom-up, one more
// than there are adds nothing), then the DKIM-Signature field itself with b= empty and no
// final CR LF, in the signature's header canonical form.
std::string DkimVerifier::State::HeaderData(const Signature& sig) const {
    const std::vector<HeaderField>& fields = header.Fields();
    std::string data;
    // How many times h= has named each field so far, which is also how many instances to pass over
    // from the bottom.
    std::map<std::string, size_t> used;
    for (const std::string& name : sig.signedFields) {
        size_t& skip = used[name];
        size_t seen = 0;
        for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
            if (it->name != name) continue;
            // With two Received fields and h=received:received:received, skip is 0, 1 and 2: the
            // lower field is taken, then the upper one, then none, because seen stops at 2.
            if (seen++ == skip) {
                const std::string_view text = header.FieldText(*it);
                if (sig.relaxedHeader) {
                    data += DkimRelaxedHeader(text, true);
                } else {
                    // The simple form signs the field exactly as it stands, with its folding and
                    // the case of its name.
                    data.append(text);
                    data += "\r\n";
                }
                break;
            }
        }
        // skip refers to the map entry, so this counts the name as used even when no field
        // matched.
        ++skip;
    }
    // Cannot be null: a signature without b= was decided in ReadSignature and never gets here.
    const DkimTag* b = DkimFindTag(sig.tags, "b");
    std::string own(header.FieldText(header.Fields()[sig.field]));
    // Must come before canonicalising, which would shift the positions. Only the value goes; the
    // tag's name and "=" stay in the signed data.
    own.erase(sig.valueOffset + b->valueStart, b->valueEnd - b->valueStart);
    data += sig.relaxedHeader ? DkimRelaxedHeader(own, false) : own;
    return data;
}

// Checks one undecided signature: its times, its key record (RFC 6376 3.6.1), the body hash
// and the signature itself.
void DkimVerifier::State::Check(Signature& sig, int64_t now) {
    // The second named by x= itself still counts as valid. Both time tests come before the
    // look-up, so an outdated signature costs no DNS query.
    if (sig.expires && *sig.expires < now)
        return Decide(sig, DkimResult::Fail, "the signature has expired (x=)");
    // With a skew of 300, a t= exactly 300 seconds ahead passes and 301 fails.
    if (sig.time && *sig.time > now + options.clockSkewSeconds)
        return Decide(sig, DkimResult::Fail, "the signature is dated in the future (t=)");
    const std::string name = sig.verdict.selector + "._domainkey." + sig.verdict.domain;
    // Calling an empty std::function would throw, so a default answer takes its place.
    const DnsAnswer answer = lookup ? lookup(name) : DnsAnswer{};
    // A failed query may succeed later and is therefore temporary, whereas a missing record below
    // is a permanent error.
    if (answer.status == DnsAnswer::Status::Failed)
        return Decide(sig, DkimResult::TempError,
                      "key look-up at " + name + " failed" +
                          (answer.reason.empty() ? "" : ": " + answer.reason));
    if (answer.Void() || answer.texts.empty())
        return Decide(sig, DkimResult::PermError, "no key record at " + name);
    if (answer.texts.size() > 1)
        return Decide(sig, DkimResult::PermError, "more than one key record at " + name);
    std::vector<DkimTag> tags;
    const std::string fault = DkimParseTags(answer.texts[0], tags);
    if (!fault.empty()) return Decide(sig, DkimResult::PermError, "the key record: " + fault);
    auto tag = [&tags](const char* tagName) { return DkimFindTag(tags, tagName); };
    // v= may be absent, but when present it must be the first tag. The address comparison needs
    // DkimFindTag to return a pointer into tags, not to a copy.
    if (const DkimTag* v = tag("v"); v && (v->value != "DKIM1" || &tags.front() != v))
        return Decide(sig, DkimResult::PermError, "the key record's version is not v=DKIM1 first");
    // An absent k= means rsa, so an Ed25519 signature needs a record that says k=ed25519.
    const std::string keyType = tag("k") ? LowerAscii(tag("k")->value) : "rsa";
    const bool ed = sig.algorithm == Algorithm::Ed25519Sha256;
    if (keyType != (ed ? "ed25519" : "rsa"))
        return Decide(sig, DkimResult::PermError,
                      "the key record's k=" + keyType + " does not fit a=" + sig.verdict.algorithm);
    if (const DkimTag* h = tag("h")) {
        const std::vector<std::string> hashes = ColonList(h->value);
        // An absent h= allows every hash. When present it must list sha256, as both accepted
        // algorithms use it.
        if (std::find(hashes.begin(), hashes.end(), "sha256") == hashes.end())
            return Decide(sig, DkimResult::PermError, "the key record's h= does not allow sha256");
    }
    if (const DkimTag* s = tag("s")) {
        const std::vector<std::string> services = ColonList(s->value);
        if (std::none_of(services.begin(), services.end(),
                         [](const std::string& v) { return v == "*" || v == "email"; }))
            return Decide(sig, DkimResult::PermError, "the key is not for email (s=)");
    }
    if (const DkimTag* t = tag("t")) {
        for (const std::string& flag : ColonList(t->value)) {
            if (flag == "y") sig.verdict.testing = true;
            if (flag == "s") {
                const std::string& identity = sig.verdict.identity;
                if (LowerAscii(identity.substr(identity.rfind('@') + 1)) != sig.verdict.domain)
                    return Decide(sig, DkimResult::PermError,
                                  "the key (t=s) allows no subdomain in i=");
            }
        }
    }
    const DkimTag* p = tag("p");
    if (!p) return Decide(sig, DkimResult::PermError, "the key record has no p=");
    std::string der;
    if (!Base64DecodeStrict(p->value, der))
        return Decide(sig, DkimResult::PermError, "the key record's p= is not base64");
    // A p= that is there but empty is how a domain withdraws a key, so it is told apart from a
    // missing p= above.
    if (der.empty()) return Decide(sig, DkimResult::Fail, "the key has been revoked (empty p=)");
    DkimResult keyResult = DkimResult::PermError;
    std::string reason;
    PublicKey key = LoadPublicKey(der, sig.algorithm, keyResult, reason);
    if (!key) return Decide(sig, keyResult, reason);

    const BodyHash& hash = hashes[sig.hashIndex];
    if (!hash.ok) return Decide(sig, DkimResult::TempError, "SHA-256 failed");
    // Needs its own test: the digest then covers the whole shorter body and could still match bh=.
    if (sig.length && hash.seen < *sig.length)
        return Decide(sig, DkimResult::Fail, "the body is shorter than l=");
    // Ties the body to the header: the signature tested next covers bh=, not the body itself.
    if (hash.digest != sig.bodyHash)
        return Decide(sig, DkimResult::Fail, "the body hash does not match (bh=)");
    if (!VerifySignature(key.get(), sig.algorithm, HeaderData(sig), sig.signature))
        return Decide(sig, DkimResult::Fail, "the signature does not verify");
    // Whatever follows the signed part of the body could say anything: such a signature
    // vouches for no message as a whole, so it is no pass (nor counts for DMARC).
    if (sig.length && hash.seen > *sig.length)
        return Decide(sig, DkimResult::Policy,
                      "the body is only partly signed: l=" + std::to_string(*sig.length) + " of " +
                          std::to_string(hash.seen) + " bytes");
    Decide(sig, DkimResult::Pass, "");
}

DkimVerifier::DkimVerifier(DkimKeyLookup lookup, DkimVerifierOptions options)
    : state_(std::make_unique<State>()) {
    state_->lookup = std::move(lookup);
    state_->options = options;
}

// Defined here because unique_ptr must see the whole of State to delete it, and the header only
// declares it.
DkimVerifier::~DkimVerifier() = default;

// Pieces that come after Finish are dropped, since the digests are closed by then. One piece may
// hold both the end of the header and the start of the body.
void DkimVerifier::Feed(const char* data, size_t length) {
    State& s = *state_;
    if (s.finished) return;
    s.header.Feed(std::string_view(data, length),
                  [&s](std::string_view body) { s.FeedBody(body); });
}

void DkimVerifier::EndOfInput() { state_->header.EndOfInput(); }

bool DkimVerifier::HeaderComplete() const { return state_->header.Complete(); }

// The reference is good only as long as the verifier lives.
const HeaderSection& DkimVerifier::Header() const { return state_->header; }

std::vector<DkimVerdict> DkimVerifier::Finish(int64_t unixTime) {
    State& s = *state_;
    std::vector<DkimVerdict> verdicts;
    // A second call gets an empty list, which looks just like a message without signatures, so the
    // first result must be kept.
    if (s.finished) return verdicts;
    EndOfInput();
    if (!s.header.Complete()) {  // larger than the limit
        s.finished = true;
        return verdicts;
    }
    // Without any body bytes FeedBody never ran, so the signatures are still unread. They need the
    // hash of an empty body all the same.
    if (!s.started) s.Start();
    s.finished = true;
    // A canonicaliser cannot tell that empty lines are trailing until the body ends, so it may
    // still give out bytes here. The two flushes must follow, and also pick up what stayed below
    // kBodyChunk.
    if (s.Wants(false)) s.simpleBody.Finish([&s](std::string_view b) { s.simpleBuffer.append(b); });
    if (s.Wants(true))
        s.relaxedBody.Finish([&s](std::string_view b) { s.relaxedBuffer.append(b); });
    s.Flush(false);
    s.Flush(true);
    // Closes the digests before any Check, which reads them. Signatures that share a hash share
    // its digest, so it is finalised once here and not per signature.
    for (BodyHash& hash : s.hashes) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestLength = 0;
        if (hash.ok && EVP_DigestFinal_ex(hash.context.get(), digest, &digestLength) == 1)
            hash.digest.assign(reinterpret_cast<const char*>(digest), digestLength);
        else
            hash.ok = false;
    }
    // Key look-ups happen here one after another, so this loop can take as long as the callback
    // does.
    for (Signature& sig : s.signatures) {
        if (!sig.decided) s.Check(sig, unixTime);
        verdicts.push_back(sig.verdict);
    }
    return verdicts;
}
