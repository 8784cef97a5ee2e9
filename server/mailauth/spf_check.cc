/*
 * Evaluates the SPF policy of a sender's domain against the client address and returns a verdict
 * with a reason and, for a fail, an explanation. CheckSpf picks the identity, parses the client
 * address and hands both to an Evaluator, whose CheckHost fetches the TXT record, parses it
 * completely and then tries its terms in order until one decides. An include or a redirect calls
 * CheckHost again on the same Evaluator, so the look-up count, the void count and the deadline
 * hold for the whole check, not per domain. SetSender has to run before CheckHost, because macros
 * read the sender from the object. SpfRecordValid uses the parser alone, without DNS.
 */
#include "server/mailauth/spf_check.h"

#include <algorithm>
#include <ctime>
#include <optional>

#include "common/ascii_case.h"

#include "server/mailauth/spf_macro.h"

namespace {

// Names looked up per "mx" or "ptr" term (RFC 7208 4.6.4).
constexpr std::size_t kNamesPerTermMax = 10;

// A domain name usable for a look-up: labels of 1 to 63 bytes, 253 bytes in all.
bool NameUsable(const std::string& name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        // An empty label is refused wherever it stands, so "a..b" fails, and so does "a.b."
        // because its last label starts at the end of the string. Callers therefore strip a final
        // dot first.
        if (dot == start || dot - start > 63) return false;
        if (dot == name.size()) return true;
        start = dot + 1;
    }
}

// The domain check_host() starts at: a multi-label host name (RFC 7208 4.3), not an address
// literal.
bool InitialDomainValid(const std::string& name) {
    // A single label such as "localhost" passes NameUsable, so the dot is asked for separately.
    if (!NameUsable(name) || name.find('.') == std::string::npos) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    const std::string last = name.substr(name.rfind('.') + 1);
    return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Removes a final dot and, beyond 253 bytes, whole labels from the left (RFC 7208 7.3).
std::string TrimDomain(std::string name) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    // Cutting at label borders keeps the right-hand end, which names the zone. A single label that
    // is still too long stays as it is, and NameUsable then refuses it.
    while (name.size() > 253) {
        const std::size_t dot = name.find('.');
        if (dot == std::string::npos) break;
        name.erase(0, dot + 1);
    }
    return name;
}

// All, Ip4 and Ip6 are decided from the record and the client address alone. The other five need
// DNS and count against the look-up limit in Evaluate.
enum class Mechanism { All, Include, A, Mx, Ptr, Ip4, Ip6, Exists };

// One parsed mechanism. `domain` holds an unexpanded macro string and means something only when
// `hasDomain` is set; without it the term applies to the domain being checked. Expansion waits
// until evaluation because the macros depend on the sender, the client and the current domain.
struct Term {
    std::string text;  // as written, for the reason
    char qualifier = '+';
    Mechanism mechanism = Mechanism::All;
    bool hasDomain = false;
    std::vector<SpfMacroPiece> domain;
    // Both lengths are kept because an "a" or "mx" term may carry one for each family: "a/24//64"
    // gives 24 here and 64 below. The defaults compare the whole address.
    unsigned prefix4 = 32;
    unsigned prefix6 = 128;
    SpfAddress network;
};

// Terms stay in written order, since the first match decides. The modifiers are optional values so
// that a second one can be told from a first, and they take effect after the terms wherever they
// stand in the record.
struct Record {
    std::vector<Term> terms;
    std::optional<std::vector<SpfMacroPiece>> redirect;
    std::optional<std::vector<SpfMacroPiece>> explanation;
};

bool IsVersion(const std::string& text) {
    // The version must end at a space or at the end of the text, so "v=spf10 -all" is not taken
    // for an SPF record.
    return text.size() >= 6 && EqualNoCase(text.substr(0, 6), "v=spf1") &&
           (text.size() == 6 || text[6] == ' ');
}

// "0" or a number without a leading zero, at most `max`.
bool ParsePrefix(const std::string& digits, unsigned max, unsigned& out) {
    // Three digits are enough for 128 and keep the sum below from overflowing. "/0" is accepted,
    // "/08" and a bare "/" are not.
    if (digits.empty() || digits.size() > 3) return false;
    if (digits.size() > 1 && digits[0] == '0') return false;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > max) return false;
    // Written only on success, so a refused prefix leaves the caller's default in place.
    out = value;
    return true;
}

// Start of the run of digits that ends at `end` in `s`.
std::size_t DigitsBefore(const std::string& s, std::size_t end) {
    // Returns `end` itself when no digit stands before it, which callers test as "no length
    // given".
    std::size_t at = end;
    while (at > 0 && s[at - 1] >= '0' && s[at - 1] <= '9') --at;
    return at;
}

bool ValidModifierName(const std::string& name) {
    if (name.empty()) return false;
    // The name has to start with a letter; digits, "-", "_" and "." are allowed only after it.
    const char first = LowerAscii(name[0]);
    if (first < 'a' || first > 'z') return false;
    for (char c : name) {
        const char l = LowerAscii(c);
        if (!((l >= 'a' && l <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.'))
            return false;
    }
    return true;
}

bool ParseTerm(const std::string& text, Record& record, std::string& error) {
    // The first of the three characters decides the kind of term. In "exp=a.example" it is "=", so
    // this is a modifier; in "exists:a=b.example" it is ":", so the later "=" belongs to the
    // argument of a mechanism.
    const std::size_t special = text.find_first_of("=:/");
    if (special != std::string::npos && text[special] == '=' &&
        ValidModifierName(text.substr(0, special))) {
        const std::string name = text.substr(0, special);
        const std::string value = text.substr(special + 1);
        const bool redirect = EqualNoCase(name, "redirect");
        const bool exp = EqualNoCase(name, "exp");
        std::vector<SpfMacroPiece> pieces;
        // The value of an unknown modifier is parsed too, so a broken macro in it still makes the
        // record invalid even though the modifier has no effect.
        if (!ParseSpfMacroString(value, redirect || exp ? SpfMacroKind::Domain : SpfMacroKind::Text,
                                 pieces, error)) {
            error = "'" + text + "': " + error;
            return false;
        }
        if (redirect || exp) {
            auto& slot = redirect ? record.redirect : record.explanation;
            // A repeated redirect or exp is an error rather than a case of the last one winning.
            if (slot) {
                error = "more than one " + name + "= modifier";
                return false;
            }
            slot = std::move(pieces);
        }
        return true;  // other modifiers are ignored
    }

    Term term;
    term.text = text;
    std::string rest = text;
    // The qualifier is optional; without one the term keeps '+', so a bare "mx" means pass when it
    // matches.
    if (!rest.empty() && std::string("+-~?").find(rest[0]) != std::string::npos) {
        term.qualifier = rest[0];
        rest.erase(0, 1);
    }
    // find_first_of gives npos when there is no argument, and the minimum turns that into the full
    // length. "a/24" splits into the name "a" and the argument "/24", "mx" into "mx" and "".
    const std::size_t nameEnd = std::min(rest.find_first_of(":/"), rest.size());
    const std::string name = rest.substr(0, nameEnd);
    std::string argument = rest.substr(nameEnd);
    static const struct {
        const char* name;
        Mechanism mechanism;
    } kMechanisms[] = {{"all", Mechanism::All}, {"include", Mechanism::Include},
                       {"a", Mechanism::A},     {"mx", Mechanism::Mx},
                       {"ptr", Mechanism::Ptr}, {"ip4", Mechanism::Ip4},
                       {"ip6", Mechanism::Ip6}, {"exists", Mechanism::Exists}};
    bool known = false;
    for (const auto& entry : kMechanisms) {
        if (EqualNoCase(name, entry.name)) {
            term.mechanism = entry.mechanism;
            known = true;
        }
    }
    // An unknown mechanism fails the whole record, unlike an unknown modifier: skipping it could
    // change which later term decides.
    if (!known) {
        error = "unknown mechanism in '" + text + "'";
        return false;
    }
    auto bad = [&] {
        error = "syntax error in '" + text + "'";
        return false;
    };
    switch (term.mechanism) {
        case Mechanism::All:
            if (!argument.empty()) return bad();
            break;
        case Mechanism::Ip4:
        case Mechanism::Ip6: {
            if (argument.size() < 2 || argument[0] != ':') return bad();
            const bool v6 = term.mechanism == Mechanism::Ip6;
            std::string address = argument.substr(1);
            const std::size_t slash = address.find('/');
            unsigned prefix = v6 ? 128 : 32;
            if (slash != std::string::npos) {
                // `prefix` is both the limit and the output. That works because the limit is
                // passed by value: it is still 32 or 128 when the digits are compared with it.
                if (!ParsePrefix(address.substr(slash + 1), prefix, prefix)) return bad();
                address.erase(slash);
            }
            // An ip4 network is a dotted quad only; an ip6 one must be IPv6 text (an
            // IPv4-mapped one stays IPv6 here, so it never matches an IPv4 client).
            if (!v6 && address.find(':') != std::string::npos) return bad();
            if (v6 && address.find(':') == std::string::npos) return bad();
            if (!SpfAddress::Parse(address, term.network)) return bad();
            if (v6 && !term.network.v6) {
                // ::ffff:a.b.c.d written in a record: keep it as the IPv6 network it is.
                SpfAddress mapped;
                mapped.v6 = true;
                mapped.bytes[10] = mapped.bytes[11] = 0xFF;
                std::copy(term.network.bytes, term.network.bytes + 4, mapped.bytes + 12);
                term.network = mapped;
            }
            (v6 ? term.prefix6 : term.prefix4) = prefix;
            break;
        }
        case Mechanism::A:
        case Mechanism::Mx: {
            // dual-cidr-length at the end: [ "/" ip4 ] [ "//" ip6 ]
            std::size_t end = argument.size();
            // The lengths are taken off from the right, so a slash inside the domain part is not
            // mistaken for one. For "/24//64" the digits start at 5 with two slashes before them:
            // prefix6 becomes 64 and `end` 3. The second pass then finds 24 at 1 and leaves `end`
            // at 0.
            std::size_t digits = DigitsBefore(argument, end);
            if (digits < end && digits >= 2 && argument[digits - 1] == '/' &&
                argument[digits - 2] == '/') {
                if (!ParsePrefix(argument.substr(digits, end - digits), 128, term.prefix6))
                    return bad();
                end = digits - 2;
            }
            // Looks again from the shortened end. For ":example.com/24" the first pass saw only
            // one slash and cut nothing, so this one reads 24 and leaves ":example.com".
            digits = DigitsBefore(argument, end);
            if (digits < end && digits >= 1 && argument[digits - 1] == '/') {
                if (!ParsePrefix(argument.substr(digits, end - digits), 32, term.prefix4))
                    return bad();
                end = digits - 1;
            }
            // What remains is either empty or should be ":" and a domain, the same form the cases
            // below parse.
            argument.erase(end);
            [[fallthrough]];
        }
        case Mechanism::Ptr:
        case Mechanism::Include:
        case Mechanism::Exists: {
            const bool required =
                term.mechanism == Mechanism::Include || term.mechanism == Mechanism::Exists;
            // A, mx and ptr may stand alone and then use the current domain; include and exists
            // have no meaning without a name of their own.
            if (argument.empty()) {
                if (required) return bad();
                break;
            }
            // Also catches leftovers of a malformed length: "a/24x" does not end in digits, so
            // "/24x" arrives here whole and is refused.
            if (argument[0] != ':' || argument.size() < 2) return bad();
            if (!ParseSpfMacroString(argument.substr(1), SpfMacroKind::Domain, term.domain,
                                     error)) {
                error = "'" + text + "': " + error;
                return false;
            }
            term.hasDomain = true;
            break;
        }
    }
    // Reached only by a term that parsed completely. After an error the record may hold the
    // earlier terms, so callers must not evaluate it.
    record.terms.push_back(std::move(term));
    return true;
}

bool ParseRecord(const std::string& text, Record& record, std::string& error) {
    if (!IsVersion(text)) {
        error = "not an SPF record";
        return false;
    }
    // Starts just behind "v=spf1"; IsVersion has made sure that a space or the end of the text
    // follows.
    std::size_t at = 6;
    while (at < text.size()) {
        if (text[at] == ' ') {
            ++at;
            continue;
        }
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        // The first bad term stops the parse. As CheckHost evaluates nothing before this function
        // succeeds, an error at the end of a record counts even when an earlier term would have
        // matched.
        if (!ParseTerm(text.substr(at, end - at), record, error)) return false;
        at = end;
    }
    return true;
}

// The outcome for one domain. `explanation` is filled only for a Fail whose caller asked for it.
struct HostResult {
    SpfResult result = SpfResult::Neutral;
    std::string explanation;
    std::string reason;
};

// The two errors end the evaluation of the record at once, whereas No moves on to the next term.
enum class Match { No, Yes, TempError, PermError };

// The state of one check. The counters and the cached PTR names are changed without a lock and
// never reset, so an object serves one check on one thread. It keeps references to the resolver
// and the options, which must outlive it.
class Evaluator {
  public:
    Evaluator(DnsResolver& dns, const SpfOptions& options, const SpfAddress& client,
              const SpfRequest& request)
        : dns_(dns),
          options_(options),
          client_(client),
          helo_(request.helo),
          receiver_(request.receiver.empty() ? "unknown" : request.receiver),
          deadline_(DnsClock::now() + options.timeLimit) {}

    // The sender stays the same through includes and redirects, while the domain being checked is
    // passed down as an argument.
    void SetSender(const std::string& sender, const std::string& local, const std::string& domain) {
        sender_ = sender;
        local_ = local;
        senderDomain_ = domain;
    }

    HostResult CheckHost(const std::string& domain, bool explain);

  private:
    DnsAnswer Ask(const DnsQuery& query);
    std::vector<DnsAnswer> AskAll(const std::vector<DnsQuery>& queries);
    bool Value(char letter, const std::string& domain, std::string& out);
    bool ExpandDomain(const std::vector<SpfMacroPiece>& pieces, const std::string& domain,
                      std::string& out, std::string& error);
    Match Evaluate(const Term& term, const std::string& domain, std::string& reason);
    Match AddressMatch(const std::string& target, const Term& term, std::string& reason);
    Match MxMatch(const std::string& target, const Term& term, std::string& reason);
    bool PtrMatch(const std::string& target);
    std::vector<std::string> ValidatedNames();
    bool CountVoid(const DnsAnswer& answer, std::string& reason);
    std::string Explain(const Record& record, const std::string& domain);
    // Only addresses of the client's own family can match, so one query per name is enough.
    DnsType AddressType() const { return client_.v6 ? DnsType::Aaaa : DnsType::A; }

    DnsResolver& dns_;
    const SpfOptions& options_;
    SpfAddress client_;
    std::string helo_;
    std::string receiver_;
    std::string sender_;
    std::string local_;
    std::string senderDomain_;
    // A fixed point in time, set at construction, so nested checks draw on the same allowance
    // instead of starting a new one.
    DnsClock::time_point deadline_;
    // Counts terms that query DNS and redirects, not single DNS questions: an mx term with five
    // hosts adds one.
    unsigned lookups_ = 0;
    unsigned voids_ = 0;
    // ValidatedNames does its look-ups once per check; the ptr mechanism and the "p" macro share
    // the result. The PTR answer is kept as well because Evaluate has to count it when it is void.
    bool validatedDone_ = false;
    std::vector<std::string> validated_;
    DnsAnswer ptrAnswer_;
};

DnsAnswer Evaluator::Ask(const DnsQuery& query) { return AskAll({query}).front(); }

std::vector<DnsAnswer> Evaluator::AskAll(const std::vector<DnsQuery>& queries) {
    // Once the time is up the resolver is no longer called, but the caller still gets one answer
    // per query, with the reason filled in.
    if (DnsClock::now() >= deadline_) {
        std::vector<DnsAnswer> late(queries.size());
        for (DnsAnswer& answer : late) answer.reason = "time limit of the check reached";
        return late;
    }
    std::vector<DnsAnswer> answers = dns_.LookupAll(queries, deadline_);
    // Callers index the answers by query number, and Ask takes the front one, so there must be
    // exactly as many answers as queries.
    answers.resize(queries.size());
    return answers;
}

bool Evaluator::CountVoid(const DnsAnswer& answer, std::string& reason) {
    if (!answer.Void()) return true;
    // The count goes up before the comparison: with a limit of 2, two void answers are tolerated
    // and the third ends the check.
    if (++voids_ > options_.voidLookupLimit) {
        reason = "more than " + std::to_string(options_.voidLookupLimit) + " void look-ups";
        return false;
    }
    return true;
}

std::vector<std::string> Evaluator::ValidatedNames() {
    if (validatedDone_) return validated_;
    // Set before the look-up, so a failed or empty PTR answer is remembered too and not asked for
    // again.
    validatedDone_ = true;
    ptrAnswer_ = Ask(DnsQuery{client_.ReverseName(), DnsType::Ptr});
    const DnsAnswer& ptr = ptrAnswer_;
    if (ptr.status != DnsAnswer::Status::Found) return validated_;
    std::vector<DnsQuery> queries;
    for (const std::string& name : ptr.names) {
        // Names beyond the tenth are ignored here, whereas too many MX records are an error in
        // MxMatch.
        if (queries.size() == kNamesPerTermMax) break;
        queries.push_back(DnsQuery{name, AddressType()});
    }
    const std::vector<DnsAnswer> answers = AskAll(queries);
    for (std::size_t i = 0; i < queries.size(); ++i) {
        for (const std::string& raw : answers[i].addresses) {
            // Whoever runs the reverse zone can put any name into it, so a name counts only when
            // its own address records lead back to the client. One such address is enough, and the
            // break keeps the name from being added twice.
            if (SpfAddress::FromBytes(raw).InNetwork(client_, 128)) {
                validated_.push_back(DnsCanonicalName(queries[i].name));
                break;
            }
        }
    }
    return validated_;
}

// Supplies the value behind a macro letter. Only "p" may cause DNS traffic, which is why it is
// worked out on demand and not in advance.
bool Evaluator::Value(char letter, const std::string& domain, std::string& out) {
    switch (letter) {
        case 's':
            out = sender_;
            return true;
        case 'l':
            out = local_;
            return true;
        case 'o':
            // The sender's domain, which stays fixed, while "d" below follows the domain whose
            // record is being evaluated and so changes inside an include or a redirect.
            out = senderDomain_;
            return true;
        case 'd':
            out = domain;
            return true;
        case 'i':
            out = client_.DottedForm();
            return true;
        case 'v':
            out = client_.v6 ? "ip6" : "in-addr";
            return true;
        case 'h':
            out = helo_;
            return true;
        case 'c':
            out = client_.Text();
            return true;
        case 'r':
            out = receiver_;
            return true;
        case 't':
            out = std::to_string(static_cast<long long>(std::time(nullptr)));
            return true;
        case 'p': {
            // The validated name: <domain> itself, else one of its subdomains, else any.
            const std::vector<std::string> names = ValidatedNames();
            const std::string target = DnsCanonicalName(domain);
            out = "unknown";
            for (const std::string& name : names) {
                if (name == target) {
                    out = name;
                    return true;
                }
            }
            for (const std::string& name : names) {
                // The character before the suffix must be a dot. For the target "example.com",
                // "mail.example.com" has one at index 4 and qualifies; "badexample.com" has a "d"
                // there and does not.
                if (name.size() > target.size() &&
                    name.compare(name.size() - target.size(), target.size(), target) == 0 &&
                    name[name.size() - target.size() - 1] == '.') {
                    out = name;
                    return true;
                }
            }
            if (!names.empty()) out = names.front();
            return true;
        }
        default:
            return false;
    }
}

bool Evaluator::ExpandDomain(const std::vector<SpfMacroPiece>& pieces, const std::string& domain,
                             std::string& out, std::string& error) {
    if (!ExpandSpfMacro(
            pieces, [&](char letter, std::string& value) { return Value(letter, domain, value); },
            out)) {
        error = "macro expansion failed";
        return false;
    }
    // Trimmed after the expansion, because only then is the final length known.
    out = TrimDomain(out);
    return true;
}

Match Evaluator::AddressMatch(const std::string& target, const Term& term, std::string& reason) {
    const DnsAnswer answer = Ask(DnsQuery{target, AddressType()});
    if (answer.status == DnsAnswer::Status::Failed) {
        reason = "DNS failure looking up " + std::string(DnsTypeName(AddressType())) + " " +
                 target + ": " + answer.reason;
        return Match::TempError;
    }
    if (!CountVoid(answer, reason)) return Match::PermError;
    // The client's family picks the length, matching the record type that was asked for: with
    // "a/24//64" an IPv6 client is compared on 64 bits.
    const unsigned prefix = client_.v6 ? term.prefix6 : term.prefix4;
    for (const std::string& raw : answer.addresses) {
        if (client_.InNetwork(SpfAddress::FromBytes(raw), prefix)) return Match::Yes;
    }
    return Match::No;
}

Match Evaluator::MxMatch(const std::string& target, const Term& term, std::string& reason) {
    const DnsAnswer answer = Ask(DnsQuery{target, DnsType::Mx});
    if (answer.status == DnsAnswer::Status::Failed) {
        reason = "DNS failure looking up MX " + target + ": " + answer.reason;
        return Match::TempError;
    }
    if (!CountVoid(answer, reason)) return Match::PermError;
    // An eleventh record is a permanent error; the list is not cut to ten.
    if (answer.mx.size() > kNamesPerTermMax) {
        reason = "more than " + std::to_string(kNamesPerTermMax) + " MX records at " + target;
        return Match::PermError;
    }
    std::vector<DnsQuery> queries;
    for (const MxHost& host : answer.mx) {
        if (!host.host.empty() && NameUsable(host.host)) {
            queries.push_back(DnsQuery{host.host, AddressType()});
        }
    }
    // All hosts are asked for in one call, so the resolver sees the whole set under the same
    // deadline.
    const std::vector<DnsAnswer> addresses = AskAll(queries);
    const unsigned prefix = client_.v6 ? term.prefix6 : term.prefix4;
    // A failed host does not end the search, as another one may still match. Only when none does
    // is the failure reported, since the unanswered host could have been the match.
    bool failed = false;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        if (addresses[i].status == DnsAnswer::Status::Failed) {
            failed = true;
            reason = "DNS failure looking up " + queries[i].name + ": " + addresses[i].reason;
        }
        for (const std::string& raw : addresses[i].addresses) {
            if (client_.InNetwork(SpfAddress::FromBytes(raw), prefix)) return Match::Yes;
        }
    }
    return failed ? Match::TempError : Match::No;
}

bool Evaluator::PtrMatch(const std::string& target) {
    const std::string wanted = DnsCanonicalName(target);
    // Accepts the name itself or a name below it; as in the "p" macro, the dot check stops a mere
    // common ending from matching.
    for (const std::string& name : ValidatedNames()) {
        if (name == wanted) return true;
        if (name.size() > wanted.size() &&
            name.compare(name.size() - wanted.size(), wanted.size(), wanted) == 0 &&
            name[name.size() - wanted.size() - 1] == '.')
            return true;
    }
    return false;
}

Match Evaluator::Evaluate(const Term& term, const std::string& domain, std::string& reason) {
    switch (term.mechanism) {
        case Mechanism::All:
            return Match::Yes;
        case Mechanism::Ip4:
        case Mechanism::Ip6:
            // The network's family picks the length here, since an ip4 or ip6 term fills in only
            // the one that belongs to it.
            return client_.InNetwork(term.network, term.network.v6 ? term.prefix6 : term.prefix4)
                       ? Match::Yes
                       : Match::No;
        default:
            break;
    }
    // Counted before the target is expanded, so a term whose name turns out unusable still uses up
    // one look-up. With a limit of 10 the eleventh such term gives a permanent error. This also
    // ends a record that includes itself, because the count runs on through the nested calls.
    if (++lookups_ > options_.lookupLimit) {
        reason = "more than " + std::to_string(options_.lookupLimit) + " DNS-querying terms";
        return Match::PermError;
    }
    std::string target = domain;
    if (term.hasDomain && !ExpandDomain(term.domain, domain, target, reason)) {
        return Match::PermError;
    }
    // A name made unusable by its macros (an empty or over-long label) matches nothing.
    if (!NameUsable(target)) return Match::No;
    switch (term.mechanism) {
        case Mechanism::A:
            return AddressMatch(target, term, reason);
        case Mechanism::Mx:
            return MxMatch(target, term, reason);
        case Mechanism::Ptr: {
            // The PTR look-up counts as void when empty; its errors mean no match (5.5).
            ValidatedNames();
            if (!CountVoid(ptrAnswer_, reason)) return Match::PermError;
            return PtrMatch(target) ? Match::Yes : Match::No;
        }
        case Mechanism::Exists: {
            // Asks for an A record even for an IPv6 client: the term tests whether the name
            // exists, and the addresses found are not compared.
            const DnsAnswer answer = Ask(DnsQuery{target, DnsType::A});
            if (answer.status == DnsAnswer::Status::Failed) {
                reason = "DNS failure looking up A " + target + ": " + answer.reason;
                return Match::TempError;
            }
            if (!CountVoid(answer, reason)) return Match::PermError;
            return answer.status == DnsAnswer::Status::Found ? Match::Yes : Match::No;
        }
        case Mechanism::Include: {
            // No explanation is asked for, because a Fail of the included domain only means that
            // this term does not match.
            const HostResult inner = CheckHost(target, false);
            switch (inner.result) {
                case SpfResult::Pass:
                    return Match::Yes;
                case SpfResult::Fail:
                case SpfResult::SoftFail:
                case SpfResult::Neutral:
                    return Match::No;
                case SpfResult::TempError:
                    reason = inner.reason;
                    return Match::TempError;
                case SpfResult::PermError:
                    reason = inner.reason;
                    return Match::PermError;
                // Including a domain that publishes no policy is an error in the including record,
                // not a plain mismatch.
                case SpfResult::None:
                    reason = "included domain " + target + " has no SPF record";
                    return Match::PermError;
            }
            return Match::PermError;
        }
        default:
            return Match::No;
    }
}

// Works out the text for a Fail. Any trouble on the way leads to the default text and never
// changes the verdict; the TXT query here is counted neither as a look-up nor as void, but it does
// obey the deadline.
std::string Evaluator::Explain(const Record& record, const std::string& domain) {
    auto expandText = [&](const std::string& text, std::string& out) {
        std::vector<SpfMacroPiece> pieces;
        std::string error;
        if (!ParseSpfMacroString(text, SpfMacroKind::Explanation, pieces, error)) return false;
        return ExpandSpfMacro(
            pieces, [&](char letter, std::string& value) { return Value(letter, domain, value); },
            out);
    };
    if (record.explanation) {
        std::string target;
        std::string error;
        if (ExpandDomain(*record.explanation, domain, target, error) && NameUsable(target)) {
            const DnsAnswer answer = Ask(DnsQuery{target, DnsType::Txt});
            std::string text;
            // The explanation is used only if exactly one TXT record exists and its macros expand;
            // with two there is no telling which was meant.
            if (answer.status == DnsAnswer::Status::Found && answer.texts.size() == 1 &&
                expandText(answer.texts.front(), text)) {
                return text;
            }
        }
    }
    std::string text;
    // The default text may hold macros too. If they do not parse or expand, it is returned as
    // written.
    if (expandText(options_.defaultExplanation, text)) return text;
    return options_.defaultExplanation;
}

HostResult Evaluator::CheckHost(const std::string& domain, bool explain) {
    HostResult out;
    // Inside an include or a redirect, the None given here becomes a permanent error in the
    // caller.
    if (!InitialDomainValid(domain)) {
        out.result = SpfResult::None;
        out.reason = "'" + domain + "' is not a domain name";
        return out;
    }
    const DnsAnswer answer = Ask(DnsQuery{domain, DnsType::Txt});
    if (answer.status == DnsAnswer::Status::Failed) {
        out.result = SpfResult::TempError;
        out.reason = "DNS failure looking up TXT " + domain + ": " + answer.reason;
        return out;
    }
    // Points into `answer`, which lives until the function returns. TXT records for other purposes
    // are passed over, so only a second SPF record makes the result ambiguous.
    std::vector<const std::string*> records;
    for (const std::string& text : answer.texts) {
        if (IsVersion(text)) records.push_back(&text);
    }
    if (records.empty()) {
        out.result = SpfResult::None;
        out.reason = "no SPF record at " + domain;
        return out;
    }
    if (records.size() > 1) {
        out.result = SpfResult::PermError;
        out.reason = "more than one SPF record at " + domain;
        return out;
    }
    Record record;
    std::string error;
    if (!ParseRecord(*records.front(), record, error)) {
        out.result = SpfResult::PermError;
        out.reason = "SPF record of " + domain + ": " + error;
        return out;
    }
    for (const Term& term : record.terms) {
        std::string reason;
        switch (Evaluate(term, domain, reason)) {
            case Match::No:
                // Goes on with the next term of the for loop, while the break under Yes only
                // leaves the switch and reaches the qualifier.
                continue;
            case Match::TempError:
                out.result = SpfResult::TempError;
                out.reason = reason;
                return out;
            case Match::PermError:
                out.result = SpfResult::PermError;
                out.reason = reason;
                return out;
            case Match::Yes:
                break;
        }
        // A match takes its verdict from the qualifier: "-all" gives Fail, "~all" SoftFail, "?all"
        // Neutral, and "+all" or plain "all" Pass.
        switch (term.qualifier) {
            case '-':
                out.result = SpfResult::Fail;
                break;
            case '~':
                out.result = SpfResult::SoftFail;
                break;
            case '?':
                out.result = SpfResult::Neutral;
                break;
            default:
                out.result = SpfResult::Pass;
                break;
        }
        out.reason = "'" + term.text + "' matched in the SPF record of " + domain;
        if (out.result == SpfResult::Fail && explain) out.explanation = Explain(record, domain);
        return out;
    }
    // Reached only when no term matched, so a redirect next to an "all" term has no effect.
    if (record.redirect) {
        if (++lookups_ > options_.lookupLimit) {
            out.result = SpfResult::PermError;
            out.reason =
                "more than " + std::to_string(options_.lookupLimit) + " DNS-querying terms";
            return out;
        }
        std::string target;
        if (!ExpandDomain(*record.redirect, domain, target, error)) {
            out.result = SpfResult::PermError;
            out.reason = "redirect of " + domain + ": " + error;
            return out;
        }
        // The target's result replaces this one entirely. `explain` is passed on, so the text for
        // a Fail comes from the target's record, not from the exp= of this one.
        out = CheckHost(target, explain);
        if (out.result == SpfResult::None) {
            out.result = SpfResult::PermError;
            out.reason = "redirect of " + domain + " to " + target + ", which has no SPF record";
        }
        return out;
    }
    // A record that runs out of terms makes no statement about the client, which is not the same
    // as having no record (None).
    out.result = SpfResult::Neutral;
    out.reason = "no mechanism matched in the SPF record of " + domain;
    return out;
}

}  // namespace

const char* SpfResultName(SpfResult result) {
    switch (result) {
        case SpfResult::None:
            return "none";
        case SpfResult::Neutral:
            return "neutral";
        case SpfResult::Pass:
            return "pass";
        case SpfResult::Fail:
            return "fail";
        case SpfResult::SoftFail:
            return "softfail";
        case SpfResult::TempError:
            return "temperror";
        case SpfResult::PermError:
            return "permerror";
    }
    // Reached only by a value outside the enumeration, as the cases above return for all the named
    // ones.
    return "none";
}

SpfOutcome CheckSpf(DnsResolver& dns, const SpfRequest& request, const SpfOptions& options) {
    SpfOutcome outcome;
    std::string local;
    std::string domain;
    // Bounces have an empty MAIL FROM, so the HELO name is checked in its place with "postmaster"
    // as the local part.
    if (request.mailFrom.empty()) {
        outcome.identity = "helo";
        local = "postmaster";
        domain = request.helo;
    } else {
        outcome.identity = "mailfrom";
        // The last "@" separates the parts, because a quoted local part may hold one:
        // "a@b"@example.com has the domain example.com.
        const std::size_t at = request.mailFrom.rfind('@');
        // Without an "@" the whole text is taken as the domain, and the local part becomes
        // "postmaster" below.
        if (at == std::string::npos) {
            domain = request.mailFrom;
        } else {
            local = request.mailFrom.substr(0, at);
            domain = request.mailFrom.substr(at + 1);
        }
        if (local.empty()) local = "postmaster";
    }
    // A fully qualified "example.com." would otherwise be refused by NameUsable for its empty last
    // label.
    if (!domain.empty() && domain.back() == '.') domain.pop_back();
    outcome.domain = domain;
    outcome.sender = local + "@" + domain;

    SpfAddress client;
    // Without a client address there is nothing to compare, so the check ends before any DNS
    // query; identity, domain and sender are already filled in for the report.
    if (!SpfAddress::Parse(request.client, client)) {
        outcome.result = SpfResult::None;
        outcome.reason = "client address '" + request.client + "' not usable";
        return outcome;
    }
    Evaluator evaluator(dns, options, client, request);
    // The macros for the sender read these values, so they have to be in place before CheckHost
    // starts.
    evaluator.SetSender(outcome.sender, local, domain);
    HostResult result = evaluator.CheckHost(domain, true);
    outcome.result = result.result;
    outcome.explanation = std::move(result.explanation);
    outcome.reason = std::move(result.reason);
    return outcome;
}

bool SpfRecordValid(const std::string& record, std::string& error) {
    Record parsed;
    // Checks syntax only: an include of a domain that does not exist passes, and the look-up limit
    // is not applied.
    return ParseRecord(record, parsed, error);
}
