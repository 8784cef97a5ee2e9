#include "server/smtp/smtp_command.h"

// common
#include "common/string_routines.h"

namespace {

struct CommandWord {
    const char* word;
    SmtpCommand command;
};

// Tried in this order. The words are distinct and all four characters long, so the order
// never changes which command a line selects.
constexpr CommandWord kCommandWords[] = {
    {"NOOP", SmtpCommand::Noop}, {"HELP", SmtpCommand::Help}, {"EHLO", SmtpCommand::Ehlo},
    {"HELO", SmtpCommand::Helo}, {"AUTH", SmtpCommand::Auth}, {"MAIL", SmtpCommand::Mail},
    {"RCPT", SmtpCommand::Rcpt}, {"DATA", SmtpCommand::Data}, {"RSET", SmtpCommand::Rset},
    {"VRFY", SmtpCommand::Vrfy}, {"EXPN", SmtpCommand::Expn}, {"QUIT", SmtpCommand::Quit},
};

}  // namespace

SmtpCommand MatchSmtpCommand(const char* line) {
    if (line == nullptr) return SmtpCommand::Unknown;
    if (StrNICmp(line, "STARTTLS", 8) == 0 && (line[8] == '\0' || line[8] == ' ')) {
        return SmtpCommand::StartTls;
    }
    for (const CommandWord& entry : kCommandWords) {
        // StrNICmp stops at the line's terminator, so a line shorter than four
        // characters never matches.
        if (StrNICmp(line, entry.word, 4) == 0) return entry.command;
    }
    return SmtpCommand::Unknown;
}

bool HasHighBitByte(const char* line) {
    if (line == nullptr) return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(line); *p != 0; ++p) {
        if (*p >= 0x80) return true;
    }
    return false;
}
