// A whole POP3 conversation from the input, over a maildrop that the input also lays out:
// first byte the number of message files (0..7), then for each a name line and a content
// of two length bytes (big-endian, at most 64 KiB) and that many bytes; the rest is what
// the client sends. The files land in bob's mailbox (names that would leave it are
// skipped), so USER bob / PASS s3cret reaches RETR, TOP, LIST, UIDL and DELE of odd files.
// The session is reused from run to run as a worker's is. After each conversation the
// mailbox lock must be gone from TMPDIR.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/pop3/pop3_session.h"
#include "support/fuzz_input.h"
#include "support/mail_fixture.h"
#include "support/scripted_peer.h"

namespace {

// A name that stays inside the mailbox folder: no separator, NUL, "." or "..".
bool UsableName(std::string_view name) {
    return !name.empty() && name.size() <= 120 && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FuzzRoot& root = InstallMailFixture();
    static Pop3Session* session = new Pop3Session(nullptr);

    FuzzInput input(data, size);
    const int files = input.Byte() % 8;
    for (int i = 0; i < files; ++i) {
        const std::string_view name = input.Line();
        const size_t high = input.Byte();
        const size_t length = high << 8 | input.Byte();
        const std::string_view content = input.Bytes(length);
        if (UsableName(name)) root.Write("tolvane/local/bob/" + std::string(name), content);
    }

    ScriptedPeer client(input.Rest());
    session->SetHandle(client.SessionHandle());
    session->Run();
    client.Finish();

    if (!root.IsEmpty("tolvane/tmp")) {
        std::fprintf(stderr, "POP3 session left a file (the mailbox lock?) in TMPDIR\n");
        std::abort();
    }
    ResetMailStores(root);
    return 0;
}
