// The message sendmail hands on: read from standard input, its header looked at for -t,
// and written in the form SMTP DATA carries. Pure functions on byte strings (8-bit, no
// character set); thread safe.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// Reads the message from `in` into `out`. Without `ignoreDots` a line that is "." alone
// (before LF, CR LF or the end) ends the input, as for the traditional program; the rest
// of the input is left unread. With it, the whole input is the message. False when
// reading failed.
bool ReadMessage(std::FILE* in, bool ignoreDots, std::string& out);

// The addresses of the To, Cc and Bcc fields of the header (field names in any case,
// folded lines joined), in order: "Name <a@b>", "a@b (Name)", quoted names with commas,
// groups ("team: a@b, c@d;") and "undisclosed-recipients:;" are understood.
std::vector<std::string> HeaderRecipients(const std::string& message);

// The message without its Bcc fields (with their folded lines).
std::string WithoutBcc(const std::string& message);

// True when the header has a field named `lowerName` (given in lower case; the message's
// letter case is ignored): HasField(message, "from").
bool HasField(const std::string& message, const char* lowerName);

// The field "From: ..." (without line end) for `sender`: "From: sender", or with a full
// name "From: "Full Name" <sender>". The name is quoted as RFC 5322 wants; control bytes
// in it (CR and LF among them) become spaces, so it cannot add fields.
std::string FromField(const std::string& sender, const std::string& fullName);

// The message in the form DATA carries it: every line end CR LF (a bare LF becomes
// CR LF), a final line end added when missing, each line that starts with "." given one
// more (dot-stuffing), and the ending "." line. The `addedFields` (each without its line
// end) go first, in their order, above the message's own header.
std::string DataForm(const std::string& message, const std::vector<std::string>& addedFields);

// True when `address` may go into MAIL FROM:<...> or RCPT TO:<...>: not empty, at most 256
// bytes, and none of space, control bytes, DEL, "<" or ">".
bool UsableAddress(const std::string& address);
