/*
 * Gives the session targets a configured mail server to run against, a client record to hand to it
 * and a check of its replies. InstallMailFixture writes the configuration files through FuzzRoot
 * first, because the loading steps after it read from that root. ResetMailStores is used in that
 * first setup and again between runs, so each run can start from the same empty stores.
 */
#include "support/mail_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "common/key_value_file.h"

#include "server/net/worker_slot.h"
#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"

namespace {

constexpr std::string_view kConfig =
    "ME mail.example.org\r\n"
    "UseSMTPAuthPlain Yes\r\n"
    "UseSMTPAuthLogin Yes\r\n"
    "UseSMTPAuthCramMD5 Yes\r\n"
    "MAXMAILSIZE 65536\r\n"
    "SMTPDTIMEOUT 5\r\n"
    // Fuzzed conversations fail logins by the thousand: the throttle's delays would only
    // slow the fuzzer down.
    "AUTHFAILLIMIT 0\r\n";

}  // namespace

FuzzRoot& InstallMailFixture() {
    static bool loaded = false;
    // FileText holds only a view of this text, so the string must live until Install has written
    // it.
    const std::string passwords =
        "bob " + std::string(kBobPassword) + "\r\nalice " + std::string(kAlicePassword) + "\r\n";
    FuzzRoot& root = FuzzRoot::Install({
        {"tolvane/config.txt", kConfig},
        {"tolvane/rcpthosts.txt", "example.org\r\n"},
        {"tolvane/badmailfrom.txt", "spammer@\r\n"},
        {"tolvane/passwd.txt", passwords},
        {"tolvane/local/staff",
         "bob\r\nAlice <alice@mail.example.org>\r\nfriend@remote.example\r\n"},
    });
    // Later calls skip the reset as well as the loading, so mail left by a run stays until
    // ResetMailStores is called.
    if (!loaded) {
        loaded = true;
        ResetMailStores(root);
        Settings().LoadConfig();
        RemakeConfig();
        // Needs the settings loaded above, since the name of the list comes from them.
        if (!RcptHosts().Load(Settings().Get("RCPTHOSTS"))) {
            std::fprintf(stderr, "mail fixture: accepted domains not loaded\n");
            std::abort();
        }
    }
    return root;
}

WorkerSlot& LoopbackWorkerSlot() {
    // One slot serves all calls, so a change made to it in one run is seen by the next.
    static WorkerSlot* slot = [] {
        auto* made = new WorkerSlot;
        auto* peer = reinterpret_cast<sockaddr_in*>(&made->peer);
        peer->sin_family = AF_INET;
        peer->sin_port = htons(40000);
        peer->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return made;
    }();
    return *slot;
}

void ResetMailStores(const FuzzRoot& root) {
    root.Empty("tolvane/local/bob");
    root.Empty("tolvane/local/alice");
    root.Empty("tolvane/queue");
    // Emptying the queue has just removed its index folder, so this must come after it.
    root.MakeFolder("tolvane/queue/index");
    root.Empty("tolvane/popauth");
}

void CheckReplyLines(std::string_view sent, ReplyStart valid, const char* server) {
    while (!sent.empty()) {
        // For "250 ok\r\n221 bye" the first end is 6 and 8 bytes are removed; "221 bye" then has
        // no CR LF, so the check aborts. An empty reply passes.
        const size_t end = sent.find("\r\n");
        const std::string_view line = sent.substr(0, end);
        if (end == std::string_view::npos || line.find_first_of("\r\n") != std::string_view::npos ||
            !valid(line)) {
            std::fprintf(stderr, "%s sent a malformed line: \"%.*s\"\n", server,
                         static_cast<int>(line.size() > 200 ? 200 : line.size()), line.data());
            std::abort();
        }
        sent.remove_prefix(end + 2);
    }
}
