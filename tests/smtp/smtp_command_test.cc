// The four-character command match and the high-bit test of command lines.
#include "server/smtp/smtp_command.h"

#include <gtest/gtest.h>

namespace {

// Four characters decide, so "NOOPX" still gives Noop, while "NOO" is too short. A leading space
// is not skipped: " NOOP" is compared as " NOO" and matches nothing.
TEST(SmtpCommand, MatchesFirstFourCharactersIgnoringCase) {
    struct Case {
        const char* line;
        SmtpCommand want;
    } cases[] = {
        {"NOOP", SmtpCommand::Noop},
        {"noop", SmtpCommand::Noop},
        {"NOOPX", SmtpCommand::Noop},
        {"NOO", SmtpCommand::Unknown},
        {"", SmtpCommand::Unknown},
        {" NOOP", SmtpCommand::Unknown},
        {"MAILFROM:<a@b>", SmtpCommand::Mail},
        {"rcpt to:<a@b>", SmtpCommand::Rcpt},
        {"EhLo x", SmtpCommand::Ehlo},
        {"HELO x", SmtpCommand::Helo},
        {"AUTH PLAIN", SmtpCommand::Auth},
        {"DATA", SmtpCommand::Data},
        {"RSET", SmtpCommand::Rset},
        {"VRFY bob", SmtpCommand::Vrfy},
        {"EXPN list", SmtpCommand::Expn},
        {"QUIT", SmtpCommand::Quit},
        {"HELP", SmtpCommand::Help},
        // STARTTLS only as its whole word: no other line may start a handshake.
        {"STARTTLS", SmtpCommand::StartTls},
        {"starttls ", SmtpCommand::StartTls},
        {"STARTTLSX", SmtpCommand::Unknown},
        {"STARTTL", SmtpCommand::Unknown},
        {"STAR", SmtpCommand::Unknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MatchSmtpCommand(c.line), c.want) << '"' << c.line << '"';
    }
    // A null line must give Unknown just as the empty one does, so a caller needs no check of its
    // own.
    EXPECT_EQ(MatchSmtpCommand(nullptr), SmtpCommand::Unknown);
}

// The boundary lies between 0x7f and 0x80. Where char is signed, 0x80 reads as -128, so a plain
// "greater than 0x7f" comparison would miss it; the one-byte case catches that.
TEST(SmtpCommand, HighBitBytes) {
    EXPECT_TRUE(HasHighBitByte("NOOP \xe9"));
    EXPECT_TRUE(HasHighBitByte("\x80"));
    EXPECT_FALSE(HasHighBitByte("NOOP \x7f\x01"));
    EXPECT_FALSE(HasHighBitByte(""));
    EXPECT_FALSE(HasHighBitByte(nullptr));
}

}  // namespace
