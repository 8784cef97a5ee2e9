// spf_suite_tool: runs the cases of an SPF test suite, converted by spf_suite.py, against
// CheckSpf with a FakeDnsResolver filled from each scenario's zone data. Prints every case
// that fails and the count passed; exits 1 when any case fails (or none was read).
//
// Lines (fields separated by one space; bytes outside ! to ~, and %, written %XX; "-" is
// the empty text):
//   S description                     a new scenario: an empty zone
//   Z name TXT n s1 .. sn             one TXT record of n strings (joined)
//   Z name A|AAAA|PTR|CNAME value     Z name MX preference host
//   Z name EXISTS                     Z name TIMEOUT     Z name TYPETIMEOUT type
//   T id client helo mailfrom =explanation|! result[,result...]
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "server/dns/dns_fake.h"
#include "server/mailauth/spf_check.h"

namespace {

std::string Unescape(const std::string& field) {
    if (field == "-") return "";
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '%' && i + 2 < field.size()) {
            out += static_cast<char>(std::stoi(field.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream stream(line);
    std::string field;
    bool first = true;
    while (stream >> field) {
        fields.push_back(first ? field : Unescape(field));
        first = false;
    }
    return fields;
}

DnsType TypeOf(const std::string& name) {
    if (name == "AAAA") return DnsType::Aaaa;
    if (name == "TXT") return DnsType::Txt;
    if (name == "MX") return DnsType::Mx;
    if (name == "PTR") return DnsType::Ptr;
    return DnsType::A;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: spf_suite_tool CONVERTED-SUITE\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    auto zone = std::make_unique<FakeDnsResolver>();
    std::string scenario;
    int total = 0;
    int passed = 0;
    std::string line;
    while (std::getline(in, line)) {
        const std::vector<std::string> f = Fields(line);
        if (f.empty()) continue;
        if (f[0] == "S") {
            zone = std::make_unique<FakeDnsResolver>();
            scenario = f.size() > 1 ? f[1] : "";
        } else if (f[0] == "Z" && f.size() >= 3) {
            const std::string& name = f[1];
            const std::string& kind = f[2];
            bool ok = true;
            if (kind == "TXT" && f.size() >= 4) {
                std::string text;
                for (std::size_t i = 4; i < f.size(); ++i) text += f[i];
                zone->AddTxt(name, text);
            } else if (kind == "A" && f.size() == 4) {
                ok = zone->AddA(name, f[3]);
            } else if (kind == "AAAA" && f.size() == 4) {
                ok = zone->AddAaaa(name, f[3]);
            } else if (kind == "PTR" && f.size() == 4) {
                zone->AddPtr(name, f[3]);
            } else if (kind == "CNAME" && f.size() == 4) {
                zone->AddCname(name, f[3]);
            } else if (kind == "MX" && f.size() == 5) {
                zone->AddMx(name, static_cast<uint16_t>(std::stoi(f[3])), f[4]);
            } else if (kind == "EXISTS") {
                zone->AddName(name);
            } else if (kind == "TIMEOUT") {
                zone->AddTimeout(name);
            } else if (kind == "TYPETIMEOUT" && f.size() == 4) {
                zone->AddTimeout(name, TypeOf(f[3]));
            } else {
                ok = false;
            }
            if (!ok) {
                std::fprintf(stderr, "bad zone line: %s\n", line.c_str());
                return 2;
            }
        } else if (f[0] == "T" && f.size() == 7) {
            ++total;
            SpfRequest request;
            request.client = f[2];
            request.helo = f[3];
            request.mailFrom = f[4];
            SpfOptions options;
            options.defaultExplanation = "DEFAULT";
            const SpfOutcome outcome = CheckSpf(*zone, request, options);
            const std::string result = SpfResultName(outcome.result);
            bool ok = ("," + f[6] + ",").find("," + result + ",") != std::string::npos;
            const bool wantExplanation = !f[5].empty() && f[5][0] == '=';
            if (ok && wantExplanation && outcome.explanation != f[5].substr(1)) ok = false;
            if (ok) {
                ++passed;
            } else {
                std::printf("FAIL %s (%s): got %s (%s), explanation \"%s\"; want %s%s%s\n",
                            f[1].c_str(), scenario.c_str(), result.c_str(), outcome.reason.c_str(),
                            outcome.explanation.c_str(), f[6].c_str(),
                            wantExplanation ? ", explanation " : "",
                            wantExplanation ? f[5].substr(1).c_str() : "");
            }
        } else {
            std::fprintf(stderr, "bad line: %s\n", line.c_str());
            return 2;
        }
    }
    std::printf("RFC 7208 suite: %d/%d passed\n", passed, total);
    return total > 0 && passed == total ? 0 : 1;
}
