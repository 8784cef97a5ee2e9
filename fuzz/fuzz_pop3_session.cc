// A whole POP3 conversation from the input, over a maildrop that the input also lays out:
// first byte the number of message files (0..7), then for each a name line and a content
// of two length bytes (big-endian, at most 64 KiB) and that many bytes; the rest is what
// the client sends. The files land in bob's mailbox (names that would leave it are
// skipped), so USER bob / PASS s3cret reaches RETR, TOP, LIST, UIDL and DELE of odd files.
// The session is reused from run to run as a worker's is. After each conversation the
// mailbox lock must be gone from TMPDIR. A second, fixed conversation then fetches every
// message left with UIDL and RETR, and a client that splits the answers at CR LF and
// undoes the dot-stuffing must find each answer's end and get the stored file back.
#include <cstdio>
#include <cstdlib>
#include <map>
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

[[noreturn]] void Broken(const char* what, std::string_view name) {
    std::fprintf(stderr, "POP3 session: %s (%.*s)\n", what, static_cast<int>(name.size()),
                 name.data());
    std::abort();
}

// Cuts the next CR LF terminated line off `answer`; false when none is left.
bool NextLine(std::string_view& answer, std::string_view& line) {
    const size_t end = answer.find("\r\n");
    if (end == std::string_view::npos) return false;
    line = answer.substr(0, end);
    answer.remove_prefix(end + 2);
    return true;
}

// A client's reading of a multi-line answer's body: up to the first "." line (the CR LF
// before it ends the last line of the body), with one "." taken off each line start.
bool TakeBody(std::string_view& answer, std::string& body) {
    const std::string prefixed = "\r\n" + std::string(answer);
    const size_t end = prefixed.find("\r\n.\r\n");
    if (end == std::string::npos) return false;
    const std::string_view stuffed = answer.substr(0, end);
    answer.remove_prefix(end + 3);
    body.clear();
    bool lineStart = true;
    for (char c : stuffed) {
        if (lineStart && c == '.') {
            lineStart = false;
            continue;
        }
        body += c;
        lineStart = c == '\n';
    }
    return true;
}

// Fetches every message of bob's maildrop and compares it with the file it came from.
void CheckRetrieval(Pop3Session& session, const std::map<std::string, std::string>& files) {
    std::string script = "USER bob\r\nPASS " + std::string(kBobPassword) + "\r\n";
    for (size_t n = 1; n <= files.size(); ++n) {
        script += "UIDL " + std::to_string(n) + "\r\nRETR " + std::to_string(n) + "\r\n";
    }
    script += "QUIT\r\n";
    ScriptedPeer client(script);
    session.SetHandle(client.SessionHandle());
    session.Run();
    std::string_view answer = client.Finish();

    std::string_view line;
    for (int i = 0; i < 3; ++i) {  // greeting, USER, PASS
        if (!NextLine(answer, line) || line.substr(0, 3) != "+OK") return;
    }
    for (size_t n = 1; n <= files.size(); ++n) {
        if (!NextLine(answer, line)) return;
        const bool listed = line.substr(0, 3) == "+OK";
        const size_t idAt = line.find(' ', 4);
        const std::string id(idAt == std::string_view::npos ? "" : line.substr(idAt + 1));
        if (!NextLine(answer, line)) return;
        if (!listed || line.substr(0, 3) != "+OK") continue;
        std::string body;
        if (!TakeBody(answer, body)) Broken("RETR answer without its end", id);
        const auto file = files.find(id);
        if (file == files.end()) continue;  // another letter case of a name
        std::string want = file->second;
        if (!want.empty() && (want.size() < 2 || want.compare(want.size() - 2, 2, "\r\n") != 0)) {
            want += "\r\n";  // the line end the answer adds to an open last line
        }
        if (body != want) Broken("RETR gave other bytes than the file", id);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FuzzRoot& root = InstallMailFixture();
    static Pop3Session* session = new Pop3Session(&LoopbackWorkerSlot());

    FuzzInput input(data, size);
    const int count = input.Byte() % 8;
    std::map<std::string, std::string> files;
    for (int i = 0; i < count; ++i) {
        const std::string_view name = input.Line();
        const size_t high = input.Byte();
        const size_t length = high << 8 | input.Byte();
        const std::string_view content = input.Bytes(length);
        if (UsableName(name) && root.Write("tolvane/local/bob/" + std::string(name), content)) {
            files[std::string(name)] = std::string(content);
        }
    }

    ScriptedPeer client(input.Rest());
    session->SetHandle(client.SessionHandle());
    session->Run();
    client.Finish();

    if (!root.IsEmpty("tolvane/tmp")) {
        Broken("a file (the mailbox lock?) left in TMPDIR", "");
    }
    CheckRetrieval(*session, files);
    ResetMailStores(root);
    return 0;
}
