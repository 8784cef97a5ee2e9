/*
 * Builds the text of a bounce. A failure reason is free text that may wrap a host's reply in an
 * expiry text and a note of the command; HostReply strips both, and the status code and diagnostic
 * line come from what remains, or from the reason itself when no SMTP reply is left. The original
 * header and the message id reach ComposeBounce through BounceFacts, and the MIME boundary is cut
 * from that id.
 */
#include "rundle/bounce_letter.h"

#include <cstdio>
#include <random>

#include "platform/clock.h"
#include "platform/file.h"

namespace {

constexpr size_t kMaxHeader = 65536;
// Why an entry expired, as the queue run writes it (the last reply follows).
constexpr char kExpiredPrefix[] = "not delivered within ";
constexpr char kLastReply[] = "; last reply: ";
// Appended by the conversation to a host's reply; not part of what the host said.
constexpr char kInReplyTo[] = " (in reply to ";

// The offset just past the line end that starts at `at` (CR LF, CR or LF), or npos.
size_t SkipLineEnd(const std::string& text, size_t at) {
    if (at >= text.size()) return std::string::npos;
    if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') return at + 2;
    return at + 1;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True when `text` begins with an SMTP reply code ("550", "451 ...").
bool IsSmtpReply(const std::string& text) {
    // The fourth character must end the code, so "550" alone passes but "5500 x" does not.
    return text.size() >= 3 && text[0] >= '2' && text[0] <= '5' && IsDigit(text[1]) &&
           IsDigit(text[2]) && (text.size() == 3 || text[3] == ' ' || text[3] == '-');
}

// The host's reply within a reason: after the expiry text, before the note of the command.
std::string HostReply(const std::string& reason) {
    std::string reply = reason;
    if (reply.rfind(kExpiredPrefix, 0) == 0) {
        // "not delivered within 5 days; last reply: 451 busy (in reply to RCPT)" leaves "451 busy
        // (in reply to RCPT)" here and "451 busy" after the note is cut. An expiry without a last
        // reply leaves nothing.
        const size_t last = reply.find(kLastReply);
        reply =
            last == std::string::npos ? std::string() : reply.substr(last + sizeof kLastReply - 1);
    }
    // The search runs from the end because the note is appended last; the same words earlier in
    // the host's own text survive.
    const size_t note = reply.rfind(kInReplyTo);
    if (note != std::string::npos) reply.resize(note);
    return IsSmtpReply(reply) ? reply : std::string();
}

// The enhanced status code right after the reply code ("5.1.1" of "550 5.1.1 no such
// user"), when it is of the reply's class; "" otherwise.
std::string EnhancedCode(const std::string& reply) {
    // Five characters guarantee that reply[4] exists; reply[5] is then at worst the string's
    // terminator, which fails the test for a dot.
    if (reply.size() < 5) return {};
    size_t at = 4;
    if (reply[at] != reply[0] || reply[at + 1] != '.') return {};
    size_t i = at + 2;
    // For "550 5.1.1 no such user" the two rounds read "1" and "1" after "5.", and the result is
    // the five characters from offset 4. A part of four digits fails, since the fourth stands
    // where a dot or space must be.
    for (int part = 0; part < 2; ++part) {
        const size_t start = i;
        while (i < reply.size() && IsDigit(reply[i]) && i - start < 3) ++i;
        if (i == start) return {};
        if (part == 0) {
            if (i >= reply.size() || reply[i] != '.') return {};
            ++i;
        }
    }
    if (i < reply.size() && reply[i] != ' ') return {};
    return reply.substr(at, i - at);
}

// The host name of "HOST[ADDR]:PORT"; "" for "none".
std::string HostOf(const std::string& relay) {
    if (relay.empty() || relay == "none") return {};
    // A relay without a bracket is returned whole, including a port if it has one.
    const size_t bracket = relay.find('[');
    return bracket == std::string::npos ? relay : relay.substr(0, bracket);
}

}  // namespace

std::string ReadOriginalHeader(const std::string& copyPath) {
    platform::File copy;
    if (!copy.Open(copyPath.c_str(), platform::File::Mode::ReadExisting)) return {};
    std::string text(kMaxHeader, '\0');
    size_t filled = 0;
    // A read may give less than asked, so it repeats until the buffer is full or nothing more
    // comes; after an error, what was read so far is still used.
    while (filled < text.size()) {
        const long got = copy.Read(&text[filled], text.size() - filled);
        if (got <= 0) break;
        filled += static_cast<size_t>(got);
    }
    text.resize(filled);
    size_t start = text.find_first_of("\r\n");
    if (start == std::string::npos) return {};
    start = SkipLineEnd(text, start);
    size_t at = start;
    // In "Return-Path: <>", "From: a", an empty line and a body, all ended by CR LF, start is 17
    // and the line end found at 26 is the empty line, so "From: a" with its CR LF is returned. If
    // no empty line turns up, everything after the first line is returned, possibly cut in
    // mid-line.
    while (at != std::string::npos && at < text.size()) {
        const size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos) return text.substr(start);
        if (end == at) return text.substr(start, at - start);  // the empty line
        at = SkipLineEnd(text, end);
    }
    return text.substr(start);
}

std::string NewBounceMessageId(const std::string& me) {
    const platform::LocalTime now = platform::LocalTimeOf(platform::UnixSeconds());
    std::random_device device;
    // Two draws fill the upper and lower 32 bits, printed below as 16 hex digits.
    const uint64_t random = (static_cast<uint64_t>(device()) << 32) ^ device();
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d.%016llx", now.year, now.month,
                  now.day, now.hour, now.minute, now.second,
                  static_cast<unsigned long long>(random));
    return "<" + std::string(text) + "@" + me + ">";
}

std::string DeliveryStatusCode(const std::string& reason) {
    const std::string reply = HostReply(reason);
    // Expiry wins over the last reply: a message that expired after "451 4.2.0 busy" gets 4.4.7,
    // not 4.2.0.
    if (reason.rfind(kExpiredPrefix, 0) == 0) return "4.4.7";
    if (reply.empty()) return "5.4.4";
    const std::string enhanced = EnhancedCode(reply);
    if (!enhanced.empty()) return enhanced;
    // Only the class is known here: "550 no such user" gives "5.0.0".
    return std::string(1, reply[0]) + ".0.0";
}

// The message id must have the form "<...@...>", because the boundary is the text between "<" and
// the first "@".
std::string ComposeBounce(const BounceFacts& f) {
    // The message id is unique, so a boundary made of it appears nowhere in the parts.
    std::string boundary = "=_rundle_" + f.messageId.substr(1, f.messageId.find('@') - 1);
    std::string t;
    t += "From: Mail Delivery System <MAILER-DAEMON@" + f.me + ">\r\n";
    t += "To: <" + f.sender + ">\r\n";
    t += "Subject: Undelivered Mail Returned to Sender\r\n";
    t += "Date: " + f.date + "\r\n";
    t += "Message-ID: " + f.messageId + "\r\n";
    t += "Auto-Submitted: auto-generated\r\n";
    t += "MIME-Version: 1.0\r\n";
    t += "Content-Type: multipart/report; report-type=delivery-status;\r\n";
    // The leading tab continues the Content-Type field, and the quotes are required because the
    // boundary contains "=".
    t += "\tboundary=\"" + boundary + "\"\r\n";
    t += "\r\n";
    t += "This is a delivery status notification in MIME format.\r\n";
    t += "\r\n--" + boundary + "\r\n";
    t += "Content-Type: text/plain; charset=us-ascii\r\n";
    t += "Content-Description: Notification\r\n";
    t += "\r\n";
    t += "This is the mail delivery program at " + f.me + ".\r\n";
    t += "Your message could not be delivered to the following recipients:\r\n";
    t += "\r\n";
    // Readers get the whole reason, with expiry text and command note; the report below splits it
    // into fields.
    for (const RecipientOutcome& r : f.failed) {
        t += "<" + r.address + ">\r\n";
        t += "    " + r.reply + "\r\n";
    }
    t += "\r\n--" + boundary + "\r\n";
    t += "Content-Type: message/delivery-status\r\n";
    t += "Content-Description: Delivery report\r\n";
    t += "\r\n";
    t += "Reporting-MTA: dns; " + f.me + "\r\n";
    if (!f.arrival.empty()) t += "Arrival-Date: " + f.arrival + "\r\n";
    for (const RecipientOutcome& r : f.failed) {
        // The empty line starts a new group of fields; without it the recipient's fields would run
        // into the group before.
        t += "\r\n";
        t += "Final-Recipient: rfc822; " + r.address + "\r\n";
        t += "Action: failed\r\n";
        t += "Status: " + DeliveryStatusCode(r.reply) + "\r\n";
        const std::string host = HostOf(r.relay);
        if (!host.empty()) t += "Remote-MTA: dns; " + host + "\r\n";
        const std::string reply = HostReply(r.reply);
        // Only a real SMTP reply may carry the type "smtp"; another reason goes out whole under a
        // type of its own.
        t += reply.empty() ? "Diagnostic-Code: X-Brevlin; " + r.reply + "\r\n"
                           : "Diagnostic-Code: smtp; " + reply + "\r\n";
    }
    t += "\r\n--" + boundary + "\r\n";
    t += "Content-Type: text/rfc822-headers\r\n";
    t += "Content-Description: Undelivered message headers\r\n";
    t += "\r\n";
    t += f.originalHeader;
    // A header cut in mid-line is ended first, so that the closing boundary still starts on its
    // own line.
    if (!f.originalHeader.empty() && f.originalHeader.back() != '\n') t += "\r\n";
    t += "\r\n--" + boundary + "--\r\n";
    return t;
}
