// dkim_verify_tool: the DKIM verifier for the interoperability tests.
//   dkim_verify_tool RECORDS [--time T] [--piece N]  < message
// RECORDS is a file of "NAME TEXT" lines, the TXT record of each key name; a name not in
// it has no record, and a TEXT of "FAIL" stands for a failed look-up. Prints one line per
// signature, "result d=DOMAIN s=SELECTOR reason", then "from DOMAIN..." (the author
// domains); exit status 0, or 1 with the fault on stderr.
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "server/mailauth/dkim_verifier.h"
#include "server/mailauth/message_author.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: dkim_verify_tool RECORDS [--time T] [--piece N]\n";
        return 1;
    }
    std::ifstream file(argv[1]);
    if (!file) {
        std::cerr << argv[1] << ": cannot be read\n";
        return 1;
    }
    std::map<std::string, std::string> records;
    for (std::string line; std::getline(file, line);) {
        const size_t space = line.find(' ');
        if (space != std::string::npos) records[line.substr(0, space)] = line.substr(space + 1);
    }
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    size_t piece = 4093;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--time") {
            now = std::strtoll(argv[i + 1], nullptr, 10);
        } else if (option == "--piece") {
            piece = std::max<size_t>(1, std::strtoul(argv[i + 1], nullptr, 10));
        } else {
            std::cerr << "unknown option " << option << "\n";
            return 1;
        }
    }
    auto lookup = [&records](const std::string& name) {
        DnsAnswer answer;
        auto found = records.find(name);
        if (found == records.end()) {
            answer.status = DnsAnswer::Status::NoRecord;
        } else if (found->second == "FAIL") {
            answer.status = DnsAnswer::Status::Failed;
            answer.reason = "time-out";
            answer.timedOut = true;
        } else {
            answer.status = DnsAnswer::Status::Found;
            answer.texts.push_back(found->second);
        }
        return answer;
    };
    const std::string message((std::istreambuf_iterator<char>(std::cin)),
                              std::istreambuf_iterator<char>());
    DkimVerifier verifier(lookup);
    for (size_t at = 0; at < message.size(); at += piece)
        verifier.Feed(message.data() + at, std::min(piece, message.size() - at));
    for (const DkimVerdict& verdict : verifier.Finish(now))
        std::cout << DkimResultName(verdict.result) << " d=" << verdict.domain
                  << " s=" << verdict.selector << " " << verdict.reason << "\n";
    std::cout << "from";
    const size_t headerEnd = message.find("\r\n\r\n");
    for (const std::string& domain :
         ReadMessageAuthor(std::string_view(message).substr(0, headerEnd)).domains)
        std::cout << " " << domain;
    std::cout << "\n";
    return 0;
}
