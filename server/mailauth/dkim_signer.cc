#include "server/mailauth/dkim_signer.h"

#include <algorithm>
#include <map>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "server/mailauth/dkim_text.h"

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

constexpr size_t kFoldColumn = 78;
constexpr size_t kTabWidth = 8;
constexpr size_t kBodyChunk = 64 << 10;

struct Field {
    std::string name;              // lower case
    size_t start = 0, length = 0;  // in the header text, without the final CR LF
};

using MdContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

MdContext NewMdContext() { return MdContext(EVP_MD_CTX_new(), EVP_MD_CTX_free); }

// The domain of the one address in a From field's value; "" when there is not exactly one.
std::string AddressDomain(std::string_view value) {
    std::string outside;  // the value without quoted strings and comments
    std::string angle;    // what stands between < and >
    int angles = 0;
    bool inAngle = false;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '"') {
            for (++i; i < value.size() && value[i] != '"'; ++i)
                if (value[i] == '\\') ++i;
            if (i >= value.size()) return "";
            (inAngle ? angle : outside) += 'q';  // stands for the quoted text
            continue;
        }
        if (c == '(') {
            int depth = 1;
            for (++i; i < value.size() && depth > 0; ++i) {
                if (value[i] == '\\')
                    ++i;
                else if (value[i] == '(')
                    ++depth;
                else if (value[i] == ')')
                    --depth;
            }
            if (depth > 0) return "";
            --i;
            outside += ' ';
            continue;
        }
        if (c == ',' || c == ';' || (c == ':' && !inAngle)) return "";  // a list or a group
        if (c == '<') {
            if (inAngle || ++angles > 1) return "";
            inAngle = true;
            continue;
        }
        if (c == '>') {
            if (!inAngle) return "";
            inAngle = false;
            continue;
        }
        (inAngle ? angle : outside) += c;
    }
    if (inAngle) return "";
    std::string address = angles == 1 ? angle : outside;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!address.empty() && blank(address.back())) address.pop_back();
    const size_t at = address.rfind('@');
    if (at == std::string::npos) return "";
    std::string domain = address.substr(at + 1);
    size_t first = 0;
    while (first < domain.size() && blank(domain[first])) ++first;
    domain.erase(0, first);
    if (domain.empty()) return "";
    for (char c : domain)
        if (blank(c) || c == '@') return "";
    if (angles == 0 && address.substr(0, at).find_first_not_of(" \t\r\n") == std::string::npos)
        return "";
    return DkimLower(domain);
}

// One piece of the signature field for folding: the text, and whether a space stands
// before it (a fold there replaces the space; elsewhere it is inserted).
struct Segment {
    std::string text;
    bool spaceBefore;
};

// The tags as segments: each tag after a space; within h= also after every colon.
std::vector<Segment> Segments(const std::vector<std::string>& tags) {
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
        md = nullptr;
    }
    size_t length = 0;
    if (EVP_DigestSignInit(context.get(), nullptr, md, nullptr, key.key.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, message, messageLength) != 1) {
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
    signature.resize(length);
    return signature;
}

}  // namespace

std::vector<std::string> DkimFieldsToSign(const std::vector<std::string>& names) {
    std::vector<std::string> list;
    for (const char* wanted : kSignedFields) {
        const size_t count = static_cast<size_t>(
            std::count_if(names.begin(), names.end(),
                          [&](const std::string& name) { return DkimEqualNoCase(name, wanted); }));
        const size_t times = std::string_view(wanted) == "from" ? count + 1 : count;
        for (size_t i = 0; i < times; ++i) list.emplace_back(wanted);
    }
    return list;
}

struct DkimSigner::State {
    std::vector<const DkimKey*> keys;
    DkimSignerOptions options;
    std::string header;
    bool headerDone = false;
    bool tooLarge = false;
    std::string headerFault;
    std::vector<Field> fields;
    DkimRelaxedBody body;
    std::string bodyBuffer;
    MdContext bodyHash = NewMdContext();
    bool hashOk = true;

    void FlushBody() {
        if (!bodyBuffer.empty() && hashOk)
            hashOk = EVP_DigestUpdate(bodyHash.get(), bodyBuffer.data(), bodyBuffer.size()) == 1;
        bodyBuffer.clear();
    }
    void FeedBody(std::string_view data) {
        body.Feed(data, [this](std::string_view bytes) {
            bodyBuffer.append(bytes);
            if (bodyBuffer.size() >= kBodyChunk) FlushBody();
        });
    }
    void EndHeader(size_t end);
    size_t FromCount() const {
        return static_cast<size_t>(std::count_if(fields.begin(), fields.end(),
                                                 [](const Field& f) { return f.name == "from"; }));
    }
    std::string_view Text(const Field& field) const {
        return std::string_view(header).substr(field.start, field.length);
    }
};

// Keeps header[0, end) and splits it into fields.
void DkimSigner::State::EndHeader(size_t end) {
    header.resize(end);
    headerDone = true;
    size_t at = 0;
    while (at < header.size()) {
        size_t lineEnd = header.find("\r\n", at);
        const size_t next = lineEnd == std::string::npos ? header.size() : lineEnd + 2;
        if (lineEnd == std::string::npos) lineEnd = header.size();
        const char first = header[at];
        if (first == ' ' || first == '\t') {
            if (fields.empty()) {
                headerFault = "the header section starts with a folded line";
                return;
            }
            fields.back().length = lineEnd - fields.back().start;
        } else {
            size_t nameEnd = at;
            while (nameEnd < lineEnd && header[nameEnd] != ':' &&
                   static_cast<unsigned char>(header[nameEnd]) > 32 &&
                   static_cast<unsigned char>(header[nameEnd]) < 127)
                ++nameEnd;
            size_t colon = nameEnd;
            while (colon < lineEnd && (header[colon] == ' ' || header[colon] == '\t')) ++colon;
            if (nameEnd == at || colon >= lineEnd || header[colon] != ':') {
                headerFault = "a header line has no colon";
                return;
            }
            fields.push_back(Field{DkimLower(std::string_view(header).substr(at, nameEnd - at)), at,
                                   lineEnd - at});
        }
        at = next;
    }
}

DkimSigner::DkimSigner(std::vector<const DkimKey*> keys, DkimSignerOptions options)
    : state_(std::make_unique<State>()) {
    state_->keys = std::move(keys);
    state_->options = std::move(options);
    state_->hashOk =
        state_->bodyHash && EVP_DigestInit_ex(state_->bodyHash.get(), EVP_sha256(), nullptr) == 1;
}

DkimSigner::~DkimSigner() = default;

void DkimSigner::UseKeys(std::vector<const DkimKey*> keys) { state_->keys = std::move(keys); }

bool DkimSigner::HeaderComplete() const { return state_->headerDone; }

void DkimSigner::Feed(const char* data, size_t length) {
    State& s = *state_;
    if (s.tooLarge || length == 0) return;
    if (s.headerDone) {
        s.FeedBody(std::string_view(data, length));
        return;
    }
    const size_t old = s.header.size();
    const size_t take = std::min(length, kDkimMaxHeaderSection + 4 - old);
    s.header.append(data, take);
    size_t end = std::string::npos, bodyStart = 0;
    if (s.header.compare(0, 2, "\r\n") == 0) {  // no header fields at all
        end = 0;
        bodyStart = 2;
    } else {
        const size_t found = s.header.find("\r\n\r\n", old >= 3 ? old - 3 : 0);
        if (found != std::string::npos) {
            end = found + 2;
            bodyStart = found + 4;
        }
    }
    if (end == std::string::npos || end > kDkimMaxHeaderSection) {
        if (end != std::string::npos || s.header.size() >= kDkimMaxHeaderSection + 4) {
            s.tooLarge = true;
            std::string().swap(s.header);
        }
        return;
    }
    const std::string tail = s.header.substr(bodyStart);
    s.EndHeader(end);
    s.FeedBody(tail);
    s.FeedBody(std::string_view(data + take, length - take));
}

void DkimSigner::EndOfInput() {
    State& s = *state_;
    if (s.headerDone || s.tooLarge) return;
    // A message without a body: the header section ends with the message.
    size_t end = s.header.size();
    if (end >= 2 && s.header.compare(end - 2, 2, "\r\n") == 0) end -= 2;
    s.EndHeader(end);
}

std::string DkimSigner::FromDomain() const {
    const State& s = *state_;
    if (!s.headerDone || !s.headerFault.empty() || s.FromCount() != 1) return "";
    for (const Field& field : s.fields) {
        if (field.name != "from") continue;
        std::string_view text = s.Text(field);
        return AddressDomain(text.substr(text.find(':') + 1));
    }
    return "";
}

std::string DkimSigner::Finish(int64_t unixTime, std::string& error) {
    State& s = *state_;
    error.clear();
    if (s.tooLarge) {
        error =
            "the header section is larger than " + std::to_string(kDkimMaxHeaderSection) + " bytes";
        return "";
    }
    EndOfInput();
    if (!s.headerFault.empty()) {
        error = s.headerFault;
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
    if (s.keys.empty()) {
        error = "no key to sign with";
        return "";
    }
    s.body.Finish([&s](std::string_view bytes) { s.bodyBuffer.append(bytes); });
    s.FlushBody();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (!s.hashOk || EVP_DigestFinal_ex(s.bodyHash.get(), digest, &digestLength) != 1) {
        error = "SHA-256 failed";
        return "";
    }
    s.hashOk = false;  // Finish is once per signer
    const std::string bodyHash =
        DkimBase64(std::string_view(reinterpret_cast<const char*>(digest), digestLength));

    std::vector<std::string> names;
    if (!s.options.fieldsOverride.empty()) {
        names = s.options.fieldsOverride;
    } else {
        std::vector<std::string> present;
        for (const Field& field : s.fields) present.push_back(field.name);
        names = DkimFieldsToSign(present);
    }
    // The fields in h= order, each name's instances taken from the bottom up; a name listed
    // more often than it occurs adds nothing.
    std::string headerData;
    std::map<std::string, size_t> used;
    for (const std::string& name : names) {
        const std::string lower = DkimLower(name);
        size_t& skip = used[lower];
        size_t seen = 0;
        for (auto it = s.fields.rbegin(); it != s.fields.rend(); ++it) {
            if (it->name != lower) continue;
            if (seen++ == skip) {
                headerData += DkimRelaxedHeader(s.Text(*it), true);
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
        tags.push_back("b=");
        size_t column = 0;
        std::string field = Fold(Segments(tags), column);
        const std::string signature =
            SignatureBytes(*key, headerData + DkimRelaxedHeader(field, false), error);
        if (signature.empty()) return "";
        const std::string b = DkimBase64(signature);
        for (size_t at = 0; at < b.size();) {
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
