// dkim_sign_tool: the DKIM signer for the interoperability tests.
//   dkim_sign_tool sign TABLE [--time T] [--fields a:b:c] [--identity I] [--query]
//                  [--separator S] [--piece N]  < message  > signed message
//   dkim_sign_tool record TABLE          the DNS record of each key, "NAME TEXT" a line
//   dkim_sign_tool generate PATH rsa|ed25519
// Key files are named in TABLE relative to the current folder or absolute. Faults go to
// stderr with exit status 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "server/mailauth/dkim_key_table.h"
#include "server/mailauth/dkim_signer.h"

namespace {

// Wraps the key table and the signer in a command line program that reads a message from standard
// input and writes it back with its signature fields in front. main handles generate first, since
// it needs no table; the other commands load the table and stop on any fault in it. Signing then
// follows a fixed order: feed the message, end the input, look up the keys by the From domain,
// finish. Faults pass through the helper here, which prints the text and returns the exit status
// for main to return.
int Fail(const std::string& text) {
    std::cerr << text << "\n";
    return 1;
}

DkimKeyLoad Load(const char* table) {
    return LoadDkimKeys(table, [](const std::string& name) { return name; });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Fail("usage: dkim_sign_tool sign|record|generate ...");
    const std::string command = argv[1];
    if (command == "generate") {
        if (argc != 4) return Fail("usage: dkim_sign_tool generate PATH rsa|ed25519");
        const std::string error = GenerateDkimKey(argv[2], std::strcmp(argv[3], "rsa") == 0
                                                               ? DkimKey::Algorithm::Rsa
                                                               : DkimKey::Algorithm::Ed25519);
        return error.empty() ? 0 : Fail(error);
    }
    DkimKeyLoad load = Load(argv[2]);
    // Every fault is printed before the exit, so a table can be corrected in one go. One faulty
    // line is enough to stop, even if the needed key did load.
    for (const std::string& error : load.errors) std::cerr << error << "\n";
    if (!load.errors.empty()) return 1;
    if (command == "record") {
        for (const DkimKey& key : load.keys)
            std::cout << key.selector << "._domainkey." << key.domain << ". "
                      << DkimPublicRecord(key) << "\n";
        return 0;
    }
    if (command != "sign") return Fail("unknown command " + command);
    DkimSignerOptions options;
    size_t piece = 4093;
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc && option != "--query") return Fail(option + " needs a value");
        if (option == "--time") {
            options.time = std::strtoll(argv[++i], nullptr, 10);
        } else if (option == "--fields") {
            std::string list = argv[++i];
            // The bound is inclusive so that an empty last item counts too. For "a:b" the items
            // start at 0 and 2, and the next start, 4, ends the loop; "a:" gives "a" and an empty
            // name.
            for (size_t at = 0; at <= list.size();) {
                const size_t colon = std::min(list.find(':', at), list.size());
                options.fieldsOverride.push_back(list.substr(at, colon - at));
                at = colon + 1;
            }
        } else if (option == "--identity") {
            options.identity = argv[++i];
        } else if (option == "--query") {
            options.queryTag = true;
        } else if (option == "--separator") {
            options.fieldSeparator = argv[++i];
        } else if (option == "--piece") {
            // At least 1, because a step of 0 would keep the feeding loop below from advancing.
            piece = std::max<size_t>(1, std::strtoul(argv[++i], nullptr, 10));
        } else {
            return Fail("unknown option " + option);
        }
    }
    // The whole message is kept in memory because it has to be written out again after the
    // signature fields, which are known only at the end.
    const std::string message((std::istreambuf_iterator<char>(std::cin)),
                              std::istreambuf_iterator<char>());
    // The signer starts without keys: which ones apply depends on the From domain, and that is
    // known only once the header section is complete.
    DkimSigner signer({}, options);
    for (size_t at = 0; at < message.size(); at += piece)
        signer.Feed(message.data() + at, std::min(piece, message.size() - at));
    // Needed before FromDomain: a message without an empty line after its header would otherwise
    // still count as incomplete and give no domain.
    signer.EndOfInput();
    // The keys are pointers into load.keys, so load has to live until Finish is done.
    signer.UseKeys(KeysForDomain(load.keys, signer.FromDomain()));
    std::string error;
    // The clock counts only when no time was set in the options. An empty result means failure,
    // with the reason in error.
    const std::string fields = signer.Finish(static_cast<int64_t>(std::time(nullptr)), error);
    if (fields.empty()) return Fail(error);
    // The fields end with their own CR LF, so the message follows directly and unchanged.
    std::cout << fields << message;
    return 0;
}
