// A whole SMTP conversation from the input: the client's lines (commands, AUTH exchanges,
// DATA with dot-stuffing) reach a session that is reused from run to run as a worker's
// is, and messages are stored in the temporary root. After each conversation every reply
// must be one well-formed reply line, and no message file may be left in TMPDIR.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "server/smtp/smtp_session.h"

#include "support/mail_fixture.h"
#include "support/scripted_peer.h"

namespace {

bool IsReplyLine(std::string_view line) {
    return line.size() >= 3 && line[0] >= '2' && line[0] <= '5' && line[1] >= '0' &&
           line[1] <= '9' && line[2] >= '0' && line[2] <= '9' &&
           (line.size() == 3 || line[3] == ' ' || line[3] == '-');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FuzzRoot& root = InstallMailFixture();
    static SmtpSession* session = new SmtpSession(&LoopbackWorkerSlot());

    ScriptedPeer client(std::string_view(reinterpret_cast<const char*>(data), size));
    session->SetHandle(client.SessionHandle());
    session->Run();
    CheckReplyLines(client.Finish(), IsReplyLine, "SMTP session");

    if (!root.IsEmpty("tolvane/tmp")) {
        std::fprintf(stderr, "SMTP session left a message file in TMPDIR\n");
        std::abort();
    }
    ResetMailStores(root);
    return 0;
}
