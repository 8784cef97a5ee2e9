#include "rundle/bounce_letter.h"

#include "platform/file.h"

namespace {

constexpr size_t kMaxHeader = 65536;

// The offset just past the line end that starts at `at` (CR LF, CR or LF), or npos.
size_t SkipLineEnd(const std::string& text, size_t at) {
    if (at >= text.size()) return std::string::npos;
    if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') return at + 2;
    return at + 1;
}

}  // namespace

std::string ReadOriginalHeader(const std::string& copyPath) {
    platform::File copy;
    if (!copy.Open(copyPath.c_str(), platform::File::Mode::ReadExisting)) return {};
    std::string text(kMaxHeader, '\0');
    size_t filled = 0;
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
    while (at != std::string::npos && at < text.size()) {
        const size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos) return text.substr(start);
        if (end == at) return text.substr(start, at - start);  // the empty line
        at = SkipLineEnd(text, end);
    }
    return text.substr(start);
}

std::string ComposeBounce(const std::string& me, const std::string& sender, const std::string& date,
                          const std::vector<RecipientOutcome>& failed,
                          const std::string& originalHeader) {
    std::string t;
    t += "From: Mail Delivery System <MAILER-DAEMON@" + me + ">\r\n";
    t += "To: <" + sender + ">\r\n";
    t += "Subject: Undelivered Mail Returned to Sender\r\n";
    t += "Date: " + date + "\r\n";
    t += "Auto-Submitted: auto-replied\r\n";
    t += "MIME-Version: 1.0\r\n";
    t += "Content-Type: text/plain; charset=us-ascii\r\n";
    t += "\r\n";
    t += "This is the mail delivery program at " + me + ".\r\n";
    t += "Your message could not be delivered to the following recipients:\r\n";
    t += "\r\n";
    for (const RecipientOutcome& r : failed) {
        t += "<" + r.address + ">\r\n";
        t += "    " + r.reply + "\r\n";
    }
    t += "\r\n";
    t += "--- The header of your message follows ---\r\n";
    t += "\r\n";
    t += originalHeader;
    return t;
}
