// What the remote-delivery program reads from others: a receiving server's replies, fed
// to the SMTP client through a whole transfer (greeting, EHLO keywords, AUTH, MAIL, RCPT,
// DATA with the body, the final reply, QUIT), and the files of a queue entry (message
// copy, recipient index, retry state) read as a queue run reads them and turned into a
// bounce letter. Input: a name line for the entry, then three parts of two length bytes
// each (big-endian) and their bytes: the server's script, the message copy and the index;
// the rest is the state file.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/key_value_file.h"

#include "server/log/syslog_client.h"

#include "rundle/bounce_letter.h"
#include "rundle/queue_entry.h"
#include "rundle/remote_settings.h"
#include "rundle/remote_transfer.h"

#include "smtpclient/smtp_client.h"
#include "smtpclient/smtp_transcript.h"
#include "support/fuzz_input.h"
#include "support/fuzz_root.h"
#include "support/scripted_peer.h"

namespace {

constexpr const char* kQueueFolder = "\\tolvane\\queue\\";
constexpr size_t kMaxLastReply = 512;

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "rundle input: %s\n", what);
    std::abort();
}

std::string_view Part(FuzzInput& input) {
    const size_t high = input.Byte();
    return input.Bytes(high << 8 | input.Byte());
}

bool Positive(int code) { return code >= 200 && code < 300; }

void CheckLastReply(const SmtpClient& client) {
    if (client.LastReply().size() > kMaxLastReply) Broken("last reply over its limit");
}

// The client's side of one transfer, as remote delivery runs it, against the script.
void Transfer(SyslogClient& log, std::string_view script, std::string_view body) {
    ScriptedPeer server(script);
    SyslogTranscript transcript(log);
    SmtpClient client(transcript, 5);
    client.SetTurnCheck(false);  // the whole script is written before the first command
    int code = client.Adopt(server.SessionHandle(), "fuzz peer");
    CheckLastReply(client);
    if (code == 220) code = client.Hello("mail.example.org");
    if (Positive(code) && (client.OffersAuth("PLAIN") || client.OffersAuth("LOGIN"))) {
        code = client.Authenticate("relayuser", "relaypassword");
        if (code == 235) code = 250;
    }
    if (Positive(code)) code = client.Command("MAIL FROM:<alice@mail.example.org>");
    if (Positive(code)) code = client.Command("RCPT TO:<bob@remote.example>");
    if (Positive(code)) code = client.Command("DATA");
    if (code == 354 && client.SendBody(body.data(), body.size())) client.EndBody();
    CheckLastReply(client);
    client.Quit();
    server.Finish();
}

// The entry's files as a queue run reads them, and the bounce made from them.
void ReadEntry(const FuzzRoot& root, std::string_view name, std::string_view copy,
               std::string_view index, std::string_view state) {
    QueueEntry entry;
    if (!entry.Set(kQueueFolder, std::string(name))) return;
    // Set has refused every name that is not one plain file name in the queue folder.
    root.Write("tolvane/queue/" + entry.Name(), copy);
    root.Write("tolvane/queue/index/" + entry.Name(), index);
    root.Write("tolvane/queue/" + entry.Name() + ".state", state);

    KeyValueFile recipients;
    entry.LoadRecipients(recipients);
    KeyValueFile retry;
    entry.LoadState(retry);
    entry.AgeSeconds(0);
    RetryDelay(300, retry.GetInt("attempts"));

    std::string sender;
    if (!entry.ReadSender(sender)) return;
    if (sender.find_first_of("\r\n") != std::string::npos) Broken("line end in the sender");
    std::vector<RecipientOutcome> failed;
    for (const char* r = recipients.First(); r != nullptr; r = recipients.Next(r)) {
        RecipientOutcome outcome;
        outcome.address = r;
        outcome.kind = RecipientOutcome::Kind::Failed;
        const char* reply = retry.Get(("failed:" + outcome.address).c_str());
        outcome.reply = reply != nullptr ? reply : "550 refused";
        failed.push_back(outcome);
    }
    const std::string header = ReadOriginalHeader(entry.CopyPath());
    if (header.size() > 64 * 1024) Broken("original header over 64 KiB");
    BounceFacts facts;
    facts.me = "mail.example.org";
    facts.sender = sender;
    facts.date = "Tue, 15 Dec 2026 10:00:00 +0000";
    facts.arrival = facts.date;
    facts.messageId = "<20261215100000.0123456789abcdef@mail.example.org>";
    facts.failed = std::move(failed);
    facts.originalHeader = header;
    ComposeBounce(facts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FuzzRoot& root = FuzzRoot::Install();
    static SyslogClient* log = new SyslogClient;

    FuzzInput input(data, size);
    const std::string_view name = input.Line();
    const std::string_view script = Part(input);
    const std::string_view copy = Part(input);
    const std::string_view index = Part(input);
    const std::string_view state = input.Rest();

    Transfer(*log, script, copy);
    ReadEntry(root, name, copy, index, state);
    root.Empty("tolvane/queue");
    return 0;
}
