// Hands one message to the local server over SMTP: the greeting (whose first word is the
// server's ME), EHLO (HELO when refused), MAIL FROM with SIZE when offered, one RCPT per
// recipient, DATA, QUIT. A message is taken for every recipient or for none: when the
// server refuses any recipient the transaction is dropped before DATA. Only on the thread
// that calls it.
#pragma once

#include <string>
#include <vector>

#include "sendmail/local_server.h"

struct Submission {
    // The envelope sender; when not given it is `localUser` + "@" + the server's ME.
    bool senderGiven = false;
    std::string sender;
    std::string localUser;
    std::vector<std::string> recipients;
    // The message as read (line ends as they came), Bcc fields already removed.
    std::string message;
    // Put a From field first (with `fullName` when not empty) when the message has none.
    bool addFrom = true;
    std::string fullName;
};

// Submits and returns the exit status: kExitOk when the server answered 250 to the end of
// the message; kExitTempFail when no connection could be had, it broke or timed out, or
// the server answered 4xx anywhere (the caller keeps the message); kExitNoUser when it
// refused a recipient with 5xx; kExitDataErr when it refused the sender or the message
// with 5xx; kExitUnavailable when it refused the conversation itself (greeting or HELO).
// `why` then says what went wrong, with the server's reply. With `verbose` every line sent
// and received goes to standard error.
int Submit(const LocalServer& server, const Submission& submission, bool verbose, std::string& why);
