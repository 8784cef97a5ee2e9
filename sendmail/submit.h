// Hands one message to the local server over SMTP: the greeting (whose first word is the
// server's ME, which the added fields and the calling user's address use), EHLO (HELO when
// refused), MAIL FROM with SIZE when offered, one RCPT per recipient, DATA, QUIT. A message is
// taken for every recipient or for none: when the server refuses any recipient the transaction is
// dropped before DATA. Only on the thread that calls it.
#pragma once

#include <string>
#include <vector>

#include "sendmail/local_server.h"

struct Submission {
    // The envelope sender; when not given it is `localUser` + "@" + the server's ME. A
    // sender given by a user that may not choose one (sender_trust.h) is replaced by that
    // own address, unless it is that address already.
    bool senderGiven = false;
    std::string sender;
    bool mayChooseSender = false;
    // The calling user, named in the Received field put on top of the message.
    std::string localUser;
    unsigned long uid = 0;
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
// `why` then says what went wrong, with the server's reply. `senderNotice` says when the
// sender given was replaced (empty otherwise), whatever the outcome. With `verbose` every
// line sent and received goes to standard error.
//
// Above the message's header go, in this order: the Received field (trace_fields.h); From
// when the header has none (and the sender is not null); Date and Message-ID when it has
// none; "To: undisclosed-recipients:;" when it has no To, Cc or Bcc field.
int Submit(const LocalServer& server, const Submission& submission, bool verbose, std::string& why,
           std::string& senderNotice);
