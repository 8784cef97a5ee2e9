#include "sendmail/submit.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

#include <unistd.h>

#include "sendmail/message_text.h"
#include "sendmail/sender_trust.h"
#include "sendmail/sendmail_options.h"
#include "sendmail/trace_fields.h"
#include "smtpclient/connector.h"
#include "smtpclient/smtp_client.h"
#include "smtpclient/smtp_transcript.h"

namespace {

// Seconds for a connect, and for each reply (RFC 5321 4.5.3.2 asks a client to wait 5
// minutes for most replies and 10 for the one after the message, which the client gives
// twice the reply time).
constexpr uint32_t kConnectSeconds = 30;
constexpr uint32_t kReplySeconds = 300;

// With -v: every line sent and received on standard error (">>> MAIL FROM:<a@b>",
// "<<< 250 ok"); nothing otherwise.
class VerboseTranscript : public SmtpTranscript {
  public:
    explicit VerboseTranscript(bool verbose) : verbose_(verbose) {}
    bool Wants(unsigned) const override { return verbose_; }
    void Line(Kind kind, const std::string&, const std::string& text, unsigned) override {
        if (!verbose_ || kind == Kind::Event) return;
        std::fprintf(stderr, "%s %s\n", kind == Kind::Sent ? ">>>" : "<<<", text.c_str());
    }

  private:
    bool verbose_;
};

// The status for a refusal: 4xx and broken conversations are temporary.
int Status(int code, int permanentStatus) {
    return code >= 500 && code <= 599 ? permanentStatus : kExitTempFail;
}

// The first word after the code of a greeting ("220 mail.example.org ESMTP"), when it can
// be a domain; else "localhost".
std::string GreetingDomain(const std::string& greeting) {
    if (greeting.size() <= 4) return "localhost";
    const size_t end = greeting.find(' ', 4);
    const std::string word = greeting.substr(4, end == std::string::npos ? end : end - 4);
    return UsableAddress(word) && word.find('@') == std::string::npos ? word : "localhost";
}

// The name this host gives in EHLO: its host name when it is a plain domain, else
// "localhost".
std::string HelloName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "localhost";
    for (const char* p = name; *p != 0; ++p) {
        const char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.')) {
            return "localhost";
        }
    }
    return name;
}

// The fields put above the message's own header.
std::vector<std::string> AddedFields(const Submission& submission, const std::string& sender,
                                     const std::string& me) {
    const std::time_t now = std::time(nullptr);
    const std::string& message = submission.message;
    std::vector<std::string> fields{ReceivedField(submission.localUser, submission.uid, me, now)};
    if (submission.addFrom && !sender.empty() && !HasField(message, "from")) {
        fields.push_back(FromField(sender, submission.fullName));
    }
    if (!HasField(message, "date")) fields.push_back(DateField(now));
    if (!HasField(message, "message-id")) fields.push_back(MessageIdField(me, now));
    if (!HasField(message, "to") && !HasField(message, "cc") && !HasField(message, "bcc")) {
        fields.emplace_back("To: undisclosed-recipients:;");
    }
    return fields;
}

}  // namespace

int Submit(const LocalServer& server, const Submission& submission, bool verbose, std::string& why,
           std::string& senderNotice) {
    VerboseTranscript transcript(verbose);
    SmtpClient client(transcript, kReplySeconds);
    // The first address that takes the connection; the others are named when none does.
    std::string failures;
    int code = -1;
    for (const std::string& address : server.addresses) {
        std::string error;
        bool timedOut = false;
        const int handle = ConnectWithin(address, server.port, kConnectSeconds, error, &timedOut);
        if (handle >= 0) {
            code = client.Adopt(handle, AddressWithPort(address, server.port));
            break;
        }
        if (timedOut) {
            error = "no connection within " + std::to_string(kConnectSeconds) + " seconds";
        }
        failures += (failures.empty() ? "" : "; ") + address + " port " +
                    std::to_string(server.port) + ": " + error;
    }
    if (code < 0) {
        why = "cannot reach the mail server (" + failures + ")";
        return kExitTempFail;
    }
    if (code != 220) {
        why = "the mail server did not greet: " + client.LastReply();
        return Status(code, kExitUnavailable);
    }
    const std::string me = GreetingDomain(client.LastReply());

    code = client.Hello(HelloName().c_str());
    if (code != 250) {
        why = "the mail server refused HELO: " + client.LastReply();
        return Status(code, kExitUnavailable);
    }

    const std::string own = submission.localUser + "@" + me;
    std::string sender = own;
    if (submission.senderGiven) {
        if (submission.mayChooseSender ||
            IsOwnAddress(submission.sender, submission.localUser, me)) {
            sender = submission.sender;
        } else {
            senderNotice = "the user " + submission.localUser + " may not choose the sender <" +
                           submission.sender + ">; sent as <" + own +
                           "> (SENDMAILTRUSTEDUSERS lists who may)";
        }
    }
    if (!sender.empty() && !UsableAddress(sender)) {
        why = "the sender <" + sender + "> is not an address";
        return kExitDataErr;
    }
    const std::string data = DataForm(submission.message, AddedFields(submission, sender, me));

    std::string mail = "MAIL FROM:<" + sender + ">";
    if (client.OffersSize()) mail += " SIZE=" + std::to_string(data.size());
    code = client.Command(mail);
    if (code != 250) {
        why = "the mail server refused the sender <" + sender + ">: " + client.LastReply();
        return Status(code, kExitDataErr);
    }

    int status = kExitOk;
    for (const std::string& recipient : submission.recipients) {
        code = client.Command("RCPT TO:<" + recipient + ">");
        if (code == 250 || code == 251) continue;
        why += (why.empty() ? "" : "\n") + std::string("the mail server refused <") + recipient +
               ">: " + client.LastReply();
        if (code == 0) return kExitTempFail;
        // A permanent refusal outweighs a temporary one: trying again will not help it.
        if (status != kExitNoUser) status = Status(code, kExitNoUser);
    }
    if (status != kExitOk) {
        why += "\nnothing was sent";
        client.Quit();
        return status;
    }

    code = client.Command("DATA");
    if (code != 354) {
        why = "the mail server refused DATA: " + client.LastReply();
        return Status(code, kExitDataErr);
    }
    if (verbose) std::fprintf(stderr, ">>> (%zu bytes of message)\n", data.size());
    code = client.SendDataText(data);
    if (code != 250) {
        why = "the mail server did not take the message: " + client.LastReply();
        return Status(code, kExitDataErr);
    }
    client.Quit();
    return kExitOk;
}
