// SMTP reply lines: the default text of each reply code and the form of one reply line
// ("<code> <text>"), with the text cut to 80 characters. Pure functions; thread safe.
#pragma once

// common
#include "common/grow_buffer.h"

// The longest reply text that goes out; longer texts are cut. Challenges (334) are exempt
// so that a CRAM-MD5 challenge built from a long ME still reaches the client whole.
constexpr int kSmtpReplyTextMax = 80;

// The default text of a reply code, or "" for a code without one (220, 221, 252, 334 and
// every code not in the table). Never null; the text is static.
const char* SmtpDefaultText(int code);

// Replaces the content of `line` with "<code> <text>" (no CR LF), where `text` null means
// the default text of the code. Every code but 334 has its text cut to kSmtpReplyTextMax
// characters. Returns false, with `line` emptied, when memory runs out.
bool FormatSmtpReply(GrowBuffer& line, int code, const char* text);
