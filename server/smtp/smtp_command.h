// Recognising an SMTP command line: the command word is the line's first four characters,
// compared without regard to ASCII case, so "noop" and "NOOPX" are both NOOP and "MAILFROM:"
// still reaches MAIL (whose handler then refuses it). STARTTLS alone is recognised by its
// whole word, so no other line can start a handshake. Pure functions; thread safe.
#pragma once

enum class SmtpCommand {
    Unknown,  // no command word matched (also an empty or too short line)
    Noop,
    Help,
    Ehlo,
    Helo,
    Auth,
    Mail,
    Rcpt,
    Data,
    Rset,
    Vrfy,
    Expn,
    Quit,
    StartTls,  // the whole word STARTTLS (RFC 3207), alone or followed by a blank
};

// The command that the line starts with; Unknown for a null line or no match.
SmtpCommand MatchSmtpCommand(const char* line);

// True when some byte of the zero-terminated line has its high bit set (128 and above).
// A null line has none.
bool HasHighBitByte(const char* line);
