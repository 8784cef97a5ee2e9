/*
 * Signs one message while it streams through. Feed splits the input: the header section is kept,
 * and body bytes go through the relaxed canonicaliser into a buffer that is hashed with SHA-256
 * piece by piece. Finish closes that hash, builds the canonical header data once, then writes one
 * signature field per key over the same data. All progress lives in State, so the calls must run
 * in order: Feed until the message ends, UseKeys at any point before Finish, and one successful
 * Finish.
 */
#include "server/mailauth/dkim_signer.h"

#include <algorithm>
#include <map>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "common/ascii_case.h"
#include "common/base64.h"

#include "server/mailauth/dkim_text.h"
#include "server/mailauth/header_section.h"

namespace {

// What the server signs, in h= order (RFC 6376 5.4.1 and the fields receivers look at).
const char* const kSignedFields[] = {
    "from",
    "to",
    "cc",
    "subject",
    "date",
    "message-id",
    "in-reply-to",
    "references",
    "mime-version",
    "content-type",
    "content-transfer-encoding",
    "reply-to",
    "list-unsubscribe",
    "list-unsubscribe-post",
};

// Columns count a leading tab as 8, so a continuation line holds at most 70 further characters.
constexpr size_t kFoldColumn = 78;
constexpr size_t kTabWidth = 8;
// The canonicaliser may emit very short runs. Collecting them to 64 KiB saves a digest call for
// each run.
constexpr size_t kBodyChunk = 64 << 10;

using MdContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

MdContext NewMdContext() { return MdContext(EVP_MD_CTX_new(), EVP_MD_CTX_free); }

// One piece of the signature field for folding: the text, and whether a space stands
// before it (a fold there replaces the space; elsewhere it is inserted).
struct Segment {
    std::string text;
    // False only for the pieces after a colon in h=, where a space may appear solely as part of a
    // fold.
    bool spaceBefore;
};

// The tags as segments: each tag after a space; within h= also after every colon.
std::vector<Segment> Segments(const std::vector<std::string>& tags) {
    // "h=from:to;" becomes "h=from:" with a space before it and "to;" without one. With the
    // separator " : " the blanks do the splitting instead, giving "h=from", ":" and "to;", each
    // with its space.
    std::vector<Segment> segments;
    for (const std::string& tag : tags) {
        Segment current{"", true};
        const bool fieldList = tag.rfind("h=", 0) == 0;
        for (size_t i = 0; i < tag.size(); ++i) {
            const char c = tag[i];
            if (c == ' ') {
                if (!current.text.empty()) segments.push_back(current);
                current = Segment{"", true};
                continue;
            }
            current.text += c;
            // A colon followed by a blank is left to the blank branch; splitting here as well
            // would lose the space the separator asked for.
            if (fieldList && c == ':' && i + 1 < tag.size() && tag[i + 1] != ' ') {
                segments.push_back(current);
                current = Segment{"", false};
            }
        }
        if (!current.text.empty()) segments.push_back(current);
    }
    return segments;
}

// "DKIM-Signature: " and the segments, folded before `kFoldColumn`, with "b=" always on a
// line of its own start. `column` is left at the end of the last line.
std::string Fold(const std::vector<Segment>& segments, size_t& column) {
    std::string out = "DKIM-Signature:";
    column = out.size();
    for (const Segment& segment : segments) {
        const size_t need = (segment.spaceBefore ? 1 : 0) + segment.text.size();
        const bool forced = segment.text == "b=";
        // The second test stops a segment too long for any line from producing a line with only a
        // tab: right after a fold the column is 8, and the segment is written there whatever its
        // length.
        if ((forced || column + need > kFoldColumn) && column > kTabWidth) {
            out += "\r\n\t";
            column = kTabWidth;
        } else if (segment.spaceBefore) {
            out += ' ';
            ++column;
        }
        out += segment.text;
        column += segment.text.size();
    }
    return out;
}

// Returns the raw signature, or "" with `error` set. RSA lets OpenSSL hash `data` itself, while
// Ed25519 gets a ready digest as its message.
std::string SignatureBytes(const DkimKey& key, const std::string& data, std::string& error) {
    MdContext context = NewMdContext();
    std::string signature;
    if (!context || !key.key) {
        error = "out of memory";
        return "";
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    const unsigned char* message = reinterpret_cast<const unsigned char*>(data.data());
    size_t messageLength = data.size();
    const EVP_MD* md = EVP_sha256();
    if (key.algorithm == DkimKey::Algorithm::Ed25519) {
        // RFC 8463: PureEdDSA over the SHA-256 hash of the header data.
        if (EVP_Digest(data.data(), data.size(), digest, &digestLength, EVP_sha256(), nullptr) !=
            1) {
            error = "SHA-256 failed";
            return "";
        }
        message = digest;
        messageLength = digestLength;
        // Ed25519 accepts no separate digest in OpenSSL, so the init call below must get null.
        md = nullptr;
    }
    size_t length = 0;
    // The signing call with a null buffer only asks for the largest signature size; the second
    // call does the work.
    if (EVP_DigestSignInit(context.get(), nullptr, md, nullptr, key.key.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, message, messageLength) != 1) {
        // Empties the thread's OpenSSL error queue, so that later OpenSSL calls on this thread do
        // not find this failure there.
        ERR_clear_error();
        error = "the key of " + key.selector + "._domainkey." + key.domain + " cannot sign";
        return "";
    }
    signature.resize(length);
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       message, messageLength) != 1) {
        ERR_clear_error();
        error = "signing with " + key.selector + "._domainkey." + key.domain + " failed";
        return "";
    }
    // The second call stores the true length, which may be below the size asked for.
    signature.resize(length);
    return signature;
}

}  // namespace

// For the names From, To, Received, To the result is from, from, to, to: the order comes from
// kSignedFields, and a name not in that table is left out.
std::vector<std::string> DkimFieldsToSign(const std::vector<std::string>& names) {
    std::vector<std::string> list;
    for (const char* wanted : kSignedFields) {
        const size_t count = static_cast<size_t>(
            std::count_if(names.begin(), names.end(),
                          [&](const std::string& name) { return EqualNoCase(name, wanted); }));
        const size_t times = std::string_view(wanted) == "from" ? count + 1 : count;
        for (size_t i = 0; i < times; ++i) list.emplace_back(wanted);
    }
    return list;
}

// The state of one message. `bodyBuffer` holds canonical bytes not yet hashed, and `hashOk` goes
// false at the first digest failure and stays so, which lets Feed carry on without reporting and
// Finish give the error.
struct DkimSigner::State {
    // Not owned: the keys must outlive the call to Finish.
    std::vector<const DkimKey*> keys;
    DkimSignerOptions options;
    HeaderSection header{kDkimMaxHeaderSection};
    DkimRelaxedBody body;
    std::string bodyBuffer;
    MdContext bodyHash = NewMdContext();
    bool hashOk = true;

    void FlushBody() {
        if (!bodyBuffer.empty() && hashOk)
            hashOk = EVP_DigestUpdate(bodyHash.get(), bodyBuffer.data(), bodyBuffer.size()) == 1;
        // Cleared even after a failed digest, so the buffer cannot grow with the message.
        bodyBuffer.clear();
    }
    void FeedBody(std::string_view data) {
        body.Feed(data, [this](std::string_view bytes) {
            bodyBuffer.append(bytes);
            if (bodyBuffer.size() >= kBodyChunk) FlushBody();
        });
    }
    size_t FromCount() const {
        const std::vector<HeaderField>& fields = header.Fields();
        return static_cast<size_t>(std::count_if(
            fields.begin(), fields.end(), [](const HeaderField& f) { return f.name == "from"; }));
    }
};

DkimSigner::DkimSigner(std::vector<const DkimKey*> keys, DkimSignerOptions options)
    : state_(std::make_unique<State>()) {
    state_->keys = std::move(keys);
    state_->options = std::move(options);
    // The context is tested first because its allocation may have failed.
    state_->hashOk =
        state_->bodyHash && EVP_DigestInit_ex(state_->bodyHash.get(), EVP_sha256(), nullptr) == 1;
}

// Defined here, where State is a complete type, as the unique_ptr needs for deleting it.
DkimSigner::~DkimSigner() = default;

// Keys play no part in the body hash, so swapping them after body bytes have been fed loses
// nothing.
void DkimSigner::UseKeys(std::vector<const DkimKey*> keys) { state_->keys = std::move(keys); }

bool DkimSigner::HeaderComplete() const { return state_->header.Complete(); }

void DkimSigner::Feed(const char* data, size_t length) {
    State& s = *state_;
    s.header.Feed(std::string_view(data, length),
                  [&s](std::string_view body) { s.FeedBody(body); });
}

void DkimSigner::EndOfInput() { state_->header.EndOfInput(); }

std::string DkimSigner::FromDomain() const {
    const State& s = *state_;
    if (!s.header.Complete() || !s.header.Fault().empty() || s.FromCount() != 1) return "";
    for (const HeaderField& field : s.header.Fields()) {
        if (field.name != "from") continue;
        // The text is a view into the kept header section; the returned domain is a copy.
        std::string_view text = s.header.FieldText(field);
        return DkimAddressDomain(text.substr(text.find(':') + 1));
    }
    return "";
}

// Tests size, fault and From count in the same order as Finish, so both report the same reason.
// Keep the two in step.
std::string DkimSigner::FromProblem() const {
    const State& s = *state_;
    if (s.header.TooLarge()) {
        return "the header section is larger than " + std::to_string(kDkimMaxHeaderSection) +
               " bytes";
    }
    if (!s.header.Complete()) return "the header section is not complete";
    if (!s.header.Fault().empty()) return s.header.Fault();
    const size_t froms = s.FromCount();
    if (froms == 0) return "the header section has no From field";
    if (froms > 1) return "the header section has " + std::to_string(froms) + " From fields";
    if (FromDomain().empty())
        return "the From field does not hold exactly one address with a domain";
    return "";
}

std::string DkimSigner::Finish(int64_t unixTime, std::string& error) {
    State& s = *state_;
    error.clear();
    if (s.header.TooLarge()) {
        error =
            "the header section is larger than " + std::to_string(kDkimMaxHeaderSection) + " bytes";
        return "";
    }
    EndOfInput();
    if (!s.header.Fault().empty()) {
        error = s.header.Fault();
        return "";
    }
    const size_t froms = s.FromCount();
    if (froms == 0) {
        error = "the header section has no From field";
        return "";
    }
    if (froms > 1) {
        error = "the header section has " + std::to_string(froms) + " From fields";
        return "";
    }
    // Up to here the body hash is untouched; the steps below use it up.
    if (s.keys.empty()) {
        error = "no key to sign with";
        return "";
    }
    // The canonicaliser may still owe a final CR LF, so it must finish before the last flush. An
    // empty body adds nothing, and bh= is then the hash of zero bytes.
    s.body.Finish([&s](std::string_view bytes) { s.bodyBuffer.append(bytes); });
    s.FlushBody();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (!s.hashOk || EVP_DigestFinal_ex(s.bodyHash.get(), digest, &digestLength) != 1) {
        error = "SHA-256 failed";
        return "";
    }
    // A second call therefore ends at the test above with "SHA-256 failed" instead of finalising a
    // spent context.
    s.hashOk = false;  // Finish is once per signer
    const std::string bodyHash =
        Base64String(std::string_view(reinterpret_cast<const char*>(digest), digestLength));

    std::vector<std::string> names;
    if (!s.options.fieldsOverride.empty()) {
        names = s.options.fieldsOverride;
    } else {
        std::vector<std::string> present;
        for (const HeaderField& field : s.header.Fields()) present.push_back(field.name);
        names = DkimFieldsToSign(present);
    }
    // The fields in h= order, each name's instances taken from the bottom up; a name listed
    // more often than it occurs adds nothing.
    std::string headerData;
    std::map<std::string, size_t> used;
    for (const std::string& name : names) {
        // Only matching and counting use lower case, so "To" and "to" in an override share one
        // count while h= keeps the spelling given.
        const std::string lower = LowerAscii(name);
        size_t& skip = used[lower];
        size_t seen = 0;
        const std::vector<HeaderField>& fields = s.header.Fields();
        for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
            if (it->name != lower) continue;
            // With To: A above To: B, the first "to" takes B and the second A. With one From, the
            // second "from" finds no match and adds no data, yet stays listed in h=.
            if (seen++ == skip) {
                headerData += DkimRelaxedHeader(s.header.FieldText(*it), true);
                break;
            }
        }
        ++skip;
    }
    std::string fieldList;
    for (const std::string& name : names) {
        if (!fieldList.empty()) fieldList += s.options.fieldSeparator;
        fieldList += name;
    }
    const int64_t time = s.options.time.value_or(unixTime);

    std::string result;
    for (const DkimKey* key : s.keys) {
        const bool ed = key->algorithm == DkimKey::Algorithm::Ed25519;
        std::vector<std::string> tags = {"v=1;", ed ? "a=ed25519-sha256;" : "a=rsa-sha256;",
                                         "c=relaxed/relaxed;", "d=" + key->domain + ";"};
        if (!s.options.identity.empty()) tags.push_back("i=" + s.options.identity + ";");
        if (s.options.queryTag) tags.push_back("q=dns/txt;");
        tags.push_back("s=" + key->selector + ";");
        tags.push_back("t=" + std::to_string(time) + ";");
        tags.push_back("h=" + fieldList + ";");
        tags.push_back("bh=" + bodyHash + ";");
        // Must stay last and without a ";", since the signature is appended directly to the end of
        // the field.
        tags.push_back("b=");
        size_t column = 0;
        // Folding has to come before signing: the relaxed form turns each fold into a space, so a
        // fold added later in h= would change the signed bytes. Folds inside the b= value are
        // harmless, because a verifier empties that value first.
        std::string field = Fold(Segments(tags), column);
        const std::string signature =
            SignatureBytes(*key, headerData + DkimRelaxedHeader(field, false), error);
        // One failing key drops the fields already made for earlier keys: the caller gets all
        // signatures or none.
        if (signature.empty()) return "";
        const std::string b = Base64String(signature);
        for (size_t at = 0; at < b.size();) {
            // After "b=" the column is 10, so the first line takes 68 characters and later ones up
            // to 70. A 2048-bit RSA signature is 344 characters: 68, 70, 70, 70 and 66. The wrap
            // also guarantees that `piece` is at least 1, so the loop ends.
            if (column >= kFoldColumn) {
                field += "\r\n\t";
                column = kTabWidth;
            }
            const size_t piece = std::min(b.size() - at, kFoldColumn - column);
            field.append(b, at, piece);
            column += piece;
            at += piece;
        }
        result += field + "\r\n";
    }
    return result;
}
