// The header fields sendmail adds to a message: the Received field that records who ran
// it, and the Date and Message-ID a message handed to it without them needs (RFC 5322
// 3.6.1 and 3.6.4). Each is returned without its line end; a folded field holds CR LF
// and a tab inside. Thread safe.
#pragma once

#include <ctime>
#include <string>

// "Received: (from USER uid UID)" CR LF TAB "by ME (Brevlin sendmail);" CR LF TAB DATE.
// `user` is the calling user's name; bytes in it that a comment cannot hold (controls,
// blanks, parentheses, backslash, 8-bit) become "?".
std::string ReceivedField(const std::string& user, unsigned long uid, const std::string& me,
                          std::time_t now);

// "Date: " and the local time of `now` in RFC 5322 form ("Fri, 18 Dec 2026 04:05:06 +0100").
std::string DateField(std::time_t now);

// "Message-ID: <YYYYMMDDhhmmss.PID.RANDOM@ME>", with 64 random bits in hexadecimal.
std::string MessageIdField(const std::string& me, std::time_t now);

// The date-time of RFC 5322 3.3 for `now` in local time.
std::string MailDate(std::time_t now);
