/*
 * Makes one TXT query through the wrapped resolver and translates its outcome into a TxtAnswer.
 */
#include "server/mailauth/dns_txt.h"

bool DnsTxtResolver::Init(const std::string& server, uint32_t timeoutSeconds, std::string& error) {
    return resolver_.Init(server, timeoutSeconds, error);
}

TxtAnswer DnsTxtResolver::Lookup(const std::string& name) {
    TxtAnswer answer;
    DnsAnswer dns = resolver_.Lookup(DnsQuery{name, DnsType::Txt});
    switch (dns.status) {
        case DnsAnswer::Status::Found:
            answer.status = TxtAnswer::Status::Found;
            answer.texts = std::move(dns.texts);
            break;
        case DnsAnswer::Status::NoRecord:
        case DnsAnswer::Status::NoDomain:
            answer.status = TxtAnswer::Status::NoRecord;
            break;
        case DnsAnswer::Status::Failed:
            // The status is Failed from the start, so only the reason is set. A time-out is
            // recognised by its exact text, which must match the resolver's wording; with a limit
            // of 5 it reads "no answer within 5 s".
            answer.reason =
                dns.reason == "no answer in time"
                    ? "no answer within " + std::to_string(resolver_.TimeoutSeconds()) + " s"
                    : dns.reason;
            break;
    }
    return answer;
}
