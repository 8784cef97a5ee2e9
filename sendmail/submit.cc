#include "sendmail/submit.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sendmail/message_text.h"
#include "sendmail/sender_trust.h"
#include "sendmail/sendmail_options.h"
#include "sendmail/trace_fields.h"

namespace {

// Seconds for a connect, and for each reply (RFC 5321 4.5.3.2 asks a client to wait 5
// minutes for most replies and 10 for the one after the message).
constexpr int kConnectSeconds = 30;
constexpr int kReplySeconds = 300;
constexpr int kDataReplySeconds = 600;

class Connection {
  public:
    explicit Connection(bool verbose) : verbose_(verbose) {}
    ~Connection() {
        if (fd_ >= 0) close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects to the numeric `address` at `port` within kConnectSeconds. False with
    // `error` set on failure.
    bool Open(const std::string& address, unsigned short port, std::string& error) {
        sockaddr_storage target{};
        socklen_t length = 0;
        auto* v4 = reinterpret_cast<sockaddr_in*>(&target);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&target);
        if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(port);
            length = sizeof *v4;
        } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(port);
            length = sizeof *v6;
        } else {
            error = "'" + address + "' is not an address";
            return false;
        }
        fd_ = socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ < 0) {
            error = std::strerror(errno);
            return false;
        }
        int result = connect(fd_, reinterpret_cast<sockaddr*>(&target), length);
        if (result != 0 && errno == EINPROGRESS) {
            if (!Wait(POLLOUT, kConnectSeconds)) {
                error = "no connection within " + std::to_string(kConnectSeconds) + " seconds";
                return false;
            }
            int soError = 0;
            socklen_t soLength = sizeof soError;
            getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soError, &soLength);
            errno = soError;
            result = soError == 0 ? 0 : -1;
        }
        if (result != 0) {
            error = std::strerror(errno);
            return false;
        }
        return true;
    }

    // Reads one reply (all its lines) within `seconds`. Returns its code, or 0 when the
    // connection broke, timed out or the reply was malformed; `text` holds the last line
    // (or why there was none).
    int Reply(std::string& text, int seconds = kReplySeconds) {
        for (;;) {
            std::string line;
            if (!ReadLine(line, seconds)) {
                text = line;
                return 0;
            }
            if (verbose_) std::fprintf(stderr, "<<< %s\n", line.c_str());
            if (line.size() < 3 || line[0] < '2' || line[0] > '5' || line[1] < '0' ||
                line[1] > '9' || line[2] < '0' || line[2] > '9' ||
                (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
                text = "malformed reply: " + line;
                return 0;
            }
            lines_.push_back(line);
            if (line.size() == 3 || line[3] == ' ') {
                text = line;
                return std::stoi(line.substr(0, 3));
            }
        }
    }

    // The lines of the replies read since the last call, which forgets them.
    std::vector<std::string> TakeLines() { return std::move(lines_); }

    // Sends `data` as it stands; false when it did not all go out.
    bool Send(const std::string& data) {
        size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!Wait(POLLOUT, kReplySeconds)) return false;
            } else {
                return false;
            }
        }
        return true;
    }

    // Sends one command line (CR LF added) and reads its reply.
    int Command(const std::string& line, std::string& reply, int seconds = kReplySeconds) {
        if (verbose_) std::fprintf(stderr, ">>> %s\n", line.c_str());
        if (!Send(line + "\r\n")) {
            reply = "the connection broke";
            return 0;
        }
        return Reply(reply, seconds);
    }

  private:
    bool Wait(short events, int seconds) {
        pollfd entry{fd_, events, 0};
        for (;;) {
            const int ready = poll(&entry, 1, seconds * 1000);
            if (ready < 0 && errno == EINTR) continue;
            return ready > 0;
        }
    }

    bool ReadLine(std::string& line, int seconds) {
        for (;;) {
            const size_t lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                line = buffer_.substr(0, lf);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                buffer_.erase(0, lf + 1);
                return true;
            }
            if (buffer_.size() > 4096) {
                line = "reply line too long";
                return false;
            }
            if (!Wait(POLLIN, seconds)) {
                line = "no reply within " + std::to_string(seconds) + " seconds";
                return false;
            }
            char chunk[4096];
            const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                line = "the server closed the connection";
                return false;
            }
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    bool verbose_;
    int fd_ = -1;
    std::string buffer_;
    std::vector<std::string> lines_;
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

bool OffersSize(const std::vector<std::string>& ehloLines) {
    for (const std::string& line : ehloLines) {
        if (line.size() >= 8 &&
            (line.compare(4, 4, "SIZE") == 0 || line.compare(4, 4, "size") == 0) &&
            (line.size() == 8 || line[8] == ' ')) {
            return true;
        }
    }
    return false;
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
    // The first address that takes the connection; the others are named when none does.
    std::unique_ptr<Connection> open;
    std::string failures;
    for (const std::string& address : server.addresses) {
        std::string error;
        auto attempt = std::make_unique<Connection>(verbose);
        if (attempt->Open(address, server.port, error)) {
            open = std::move(attempt);
            break;
        }
        failures += (failures.empty() ? "" : "; ") + address + " port " +
                    std::to_string(server.port) + ": " + error;
    }
    if (!open) {
        why = "cannot reach the mail server (" + failures + ")";
        return kExitTempFail;
    }
    Connection& connection = *open;

    std::string reply;
    int code = connection.Reply(reply);
    if (code != 220) {
        why = "the mail server did not greet: " + reply;
        return Status(code, kExitUnavailable);
    }
    const std::string me = GreetingDomain(reply);
    connection.TakeLines();

    const std::string hello = HelloName();
    code = connection.Command("EHLO " + hello, reply);
    const bool offersSize = code == 250 && OffersSize(connection.TakeLines());
    if (code >= 500 && code <= 599) code = connection.Command("HELO " + hello, reply);
    if (code != 250) {
        why = "the mail server refused HELO: " + reply;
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
    if (offersSize) mail += " SIZE=" + std::to_string(data.size());
    code = connection.Command(mail, reply);
    if (code != 250) {
        why = "the mail server refused the sender <" + sender + ">: " + reply;
        return Status(code, kExitDataErr);
    }

    int status = kExitOk;
    for (const std::string& recipient : submission.recipients) {
        code = connection.Command("RCPT TO:<" + recipient + ">", reply);
        if (code == 250 || code == 251) continue;
        why += (why.empty() ? "" : "\n") + std::string("the mail server refused <") + recipient +
               ">: " + reply;
        if (code == 0) return kExitTempFail;
        // A permanent refusal outweighs a temporary one: trying again will not help it.
        if (status != kExitNoUser) status = Status(code, kExitNoUser);
    }
    if (status != kExitOk) {
        why += "\nnothing was sent";
        connection.Command("QUIT", reply);
        return status;
    }

    code = connection.Command("DATA", reply);
    if (code != 354) {
        why = "the mail server refused DATA: " + reply;
        return Status(code, kExitDataErr);
    }
    if (verbose) std::fprintf(stderr, ">>> (%zu bytes of message)\n", data.size());
    if (!connection.Send(data)) {
        why = "the connection broke while the message was sent";
        return kExitTempFail;
    }
    code = connection.Reply(reply, kDataReplySeconds);
    if (code != 250) {
        why = "the mail server did not take the message: " + reply;
        return Status(code, kExitDataErr);
    }
    connection.Command("QUIT", reply);
    return kExitOk;
}
