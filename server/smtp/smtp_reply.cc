/*
 * Builds a reply line in the caller's buffer: code and blank first, then the given text or the
 * table's default, cut to the limit. A failed append empties the buffer, so no half-made reply is
 * left.
 */
#include "server/smtp/smtp_reply.h"

// standard
#include <cstdio>

// common
#include "common/string_routines.h"

namespace {

struct ReplyText {
    int code;
    const char* text;
};

// The longest text, that of 552, has 71 characters, so the cut at 80 never shortens a default.
constexpr ReplyText kReplyTable[] = {
    {214, "http://www.brevlin.example/"},
    {235, "Authentication successful"},
    {250, "Requested mail action okay, completed"},
    {251, "User not local; will forward to <forward-path>"},
    {354, "Start mail input; end with <CRLF>.<CRLF>"},
    {421, "Service not available,closing transmission channel"},
    {450, "Requested mail action not taken: mailbox unavailable"},
    {451, "Requested action aborted: local error in processing"},
    {452, "Requested action not taken: insufficient system storage"},
    {500, "Syntax error, command unrecognized"},
    {501, "Syntax error in parameters or arguments"},
    {502, "Command not implemented"},
    {503, "Bad sequence of commands"},
    {504, "Command parameter not implemented"},
    {530, "Authentication required"},
    {535, "Authentication failure"},
    {550, "Requested action not taken: mailbox unavailable"},
    {551, "User not local; please try <forward-path>"},
    {552, "Requested mail action aborted: exceeded storage allocation or loop mail"},
    {553, "Requested action not taken: mailbox name not allowed"},
    {554, "Transaction failed"},
};

}  // namespace

const char* SmtpDefaultText(int code) {
    for (const ReplyText& entry : kReplyTable) {
        if (entry.code == code) return entry.text;
    }
    return "";
}

// `text` must not point into `line`, which is emptied before the text is read.
bool FormatSmtpReply(GrowBuffer& line, int code, const char* text) {
    line.Clear();
    // Only null selects the default; an empty text stays empty.
    if (text == nullptr) text = SmtpDefaultText(code);
    unsigned textLength = StrLen(text);
    if (code != 334 && textLength > kSmtpReplyTextMax) textLength = kSmtpReplyTextMax;

    // Room for any 32-bit int: at most 11 characters, the blank and the terminator.
    char prefix[16];
    int prefixLength = std::snprintf(prefix, sizeof prefix, "%d ", code);
    if (prefixLength <= 0 || line.Append(prefix, static_cast<unsigned>(prefixLength)) == 0) {
        line.Clear();
        return false;
    }
    // An empty text adds nothing: code 250 then gives "250 ", blank included.
    if (textLength > 0 && line.Append(text, textLength) == 0) {
        line.Clear();
        return false;
    }
    return true;
}
