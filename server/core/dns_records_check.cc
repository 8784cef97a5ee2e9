/*
 * Checks published DNS TXT records against the DKIM keys the server signs with and prints one
 * result line per record. ReportDnsRecords loads the key table, settles the name server and
 * time-out, and obtains one resolver that a TxtLookup carries through the whole run. For each
 * domain it runs CheckDkim per key, then CheckVersioned for SPF and for DMARC. Each check returns
 * 0 or 1, and the sum is the result. Look-ups run one after another, so slow answers add up.
 */
#include "server/core/dns_records_check.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "server/runtime/config.h"
#include "server/runtime/host_and_port.h"
#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"
#include "server/dns/process_resolver.h"
#include "server/mailauth/signing_keys.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Text that is empty or all blanks gives an empty string: `from` then meets `to`.
std::string Trimmed(const std::string& text) {
    size_t from = 0;
    size_t to = text.size();
    while (from < to && IsBlank(text[from])) ++from;
    while (to > from && IsBlank(text[to - 1])) --to;
    return text.substr(from, to - from);
}

// Unlike Trimmed, this also drops blanks inside the text, so a key published in spaced pieces
// still compares equal.
std::string WithoutBlanks(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (!IsBlank(c)) out += c;
    }
    return out;
}

// The value of `tag` in a "tag=value; tag=value" record (RFC 6376 3.2); false when absent.
bool TagValue(const std::string& record, const std::string& tag, std::string& value) {
    size_t at = 0;
    // `at` may equal the size, where substr gives an empty pair; the last pair sets it to size +
    // 1, which ends the loop.
    while (at <= record.size()) {
        size_t end = record.find(';', at);
        if (end == std::string::npos) end = record.size();
        const std::string pair = record.substr(at, end - at);
        const size_t equals = pair.find('=');
        // The tag name is compared with its case, and the first pair that carries it wins.
        if (equals != std::string::npos && Trimmed(pair.substr(0, equals)) == tag) {
            // Only the first '=' splits the pair, so base64 padding survives: "p=QUI=" gives
            // "QUI=".
            value = Trimmed(pair.substr(equals + 1));
            return true;
        }
        at = end + 1;
    }
    return false;
}

// "v=spf1" or "v=DMARC1" at the start of a record, then the end or a separator.
bool StartsWithVersion(const std::string& record, const std::string& version, char separator) {
    if (record.compare(0, version.size(), version) != 0) return false;
    // The character after the version must end the word: "v=spf1 -all" passes, "v=spf10" does not.
    return record.size() == version.size() || record[version.size()] == separator ||
           IsBlank(record[version.size()]);
}

// The TXT records of a name, each look-up bounded by the time-out as a whole.
struct TxtLookup {
    // Only borrowed: the shared pointer in ReportDnsRecords must outlive this object.
    DnsResolver& dns;
    uint32_t timeoutSeconds;

    DnsAnswer operator()(const std::string& name) const {
        // The deadline is taken afresh on each call, so one slow name does not shorten the time
        // for the next.
        return dns.Lookup(DnsQuery{name, DnsType::Txt},
                          DnsClock::now() + std::chrono::seconds(timeoutSeconds));
    }
};

// One line for a record looked up; true when it is a problem.
bool ReportLookup(FILE* out, const std::string& label, const DnsAnswer& answer,
                  uint32_t timeoutSeconds) {
    // Any status but Failed is left to the caller, which finds no fitting text and reports the
    // record as missing.
    if (answer.status != DnsAnswer::Status::Failed) return false;
    const std::string reason = answer.timedOut
                                   ? "no answer within " + std::to_string(timeoutSeconds) + " s"
                                   : answer.reason;
    std::fprintf(out, "%s: lookup failed: %s\n", label.c_str(), reason.c_str());
    return true;
}

int CheckDkim(const TxtLookup& lookup, const std::string& domain, const DkimKey& key, FILE* out) {
    const std::string name = key.selector + "._domainkey." + domain;
    const std::string label = "DKIM record " + name;
    const DnsAnswer answer = lookup(name);
    if (ReportLookup(out, label, answer, lookup.timeoutSeconds)) return 1;
    std::string ours;
    std::string ourAlgorithm;
    TagValue(DkimPublicRecord(key), "p", ours);
    TagValue(DkimPublicRecord(key), "k", ourAlgorithm);
    bool sawKey = false;
    // One matching record is enough, so another key published under the same name does no harm.
    for (const std::string& text : answer.texts) {
        std::string published;
        // An empty p= still counts as a key seen; only a text without the tag is passed over.
        if (!TagValue(text, "p", published)) continue;
        sawKey = true;
        std::string algorithm = "rsa";  // the default of k= (RFC 6376 3.6.1)
        // TagValue leaves its output alone when the tag is absent, which keeps the default set
        // above.
        TagValue(text, "k", algorithm);
        if (WithoutBlanks(published) == ours && algorithm == ourAlgorithm) {
            std::fprintf(out, "%s: OK\n", label.c_str());
            return 0;
        }
    }
    if (sawKey) {
        std::fprintf(out, "%s: does not match the key in %s\n", label.c_str(), key.keyFile.c_str());
    } else {
        std::fprintf(out, "%s: missing\n", label.c_str());
    }
    return 1;
}

// A record of `name` that starts with `version`; prints OK, missing or the failure.
int CheckVersioned(const TxtLookup& lookup, const std::string& name, const std::string& label,
                   const std::string& version, char separator, FILE* out) {
    const DnsAnswer answer = lookup(name);
    if (ReportLookup(out, label, answer, lookup.timeoutSeconds)) return 1;
    for (const std::string& text : answer.texts) {
        if (StartsWithVersion(text, version, separator)) {
            std::fprintf(out, "%s: OK\n", label.c_str());
            return 0;
        }
    }
    std::fprintf(out, "%s: missing\n", label.c_str());
    return 1;
}

}  // namespace

int ReportDnsRecords(FILE* out) {
    const Config& config = CurrentConfig();
    std::shared_ptr<const SigningKeys> keys = LoadSigningKeys(config.dkimKeys.c_str());
    if (keys->domains.empty()) {
        std::fprintf(out, "DNS records: no domain in the DKIM key table to check.\n");
        return 0;
    }
    // A DNSSERVER that is not ip[:port] is never taken (the settings report names it).
    const std::string server = config.dnsServer ? NameServerText(*config.dnsServer) : "";
    unsigned long timeout = config.dnsQueryTimeout.count();
    // 3600 is still accepted, while 0 and 3601 both become 30; the bound also keeps the casts to
    // 32 bits lossless.
    if (timeout == 0 || timeout > 3600) timeout = 30;
    std::string error;
    const std::shared_ptr<DnsResolver> dns =
        ProcessDnsResolver(server, static_cast<uint32_t>(timeout), error);
    if (dns == nullptr) {
        std::fprintf(out, "DNS records not checked: %s\n", error.c_str());
        // Counts as a single problem, however many records were left unasked.
        return 1;
    }
    const TxtLookup lookup{*dns, static_cast<uint32_t>(timeout)};
    std::fprintf(out, "DNS records (asking %s):\n",
                 server.empty() ? "the system's name servers" : server.c_str());
    int problems = 0;
    // A domain with two keys gets four lines and can add up to four problems.
    for (const std::string& domain : keys->domains) {
        for (const DkimKey* key : KeysForDomain(keys->keys, domain)) {
            problems += CheckDkim(lookup, domain, *key, out);
        }
        problems += CheckVersioned(lookup, domain, "SPF record for " + domain, "v=spf1", ' ', out);
        problems += CheckVersioned(lookup, "_dmarc." + domain, "DMARC record _dmarc." + domain,
                                   "v=DMARC1", ';', out);
    }
    return problems;
}
