// The bounce: the letter that tells a sender which recipients of a message could not be
// reached and why. It goes out with the null sender "<>" (so it can never bounce itself);
// StoreBounce (rundle/bounce_store.h) stores it. Pure text work; any thread.
#pragma once

#include <string>
#include <vector>

#include "rundle/remote_transfer.h"

// The header of a queued message: the lines after the first ("Return-Path: ...") up to
// the first empty line, at most 64 KiB; line ends as stored. Empty when the copy cannot
// be read.
std::string ReadOriginalHeader(const std::string& copyPath);

// The whole bounce letter (header and body, CR LF line ends): from MAILER-DAEMON at `me`
// to `sender`, dated `date` (an RFC 5322 date text), naming each failed recipient with
// the reply that ended it, then the original header.
std::string ComposeBounce(const std::string& me, const std::string& sender, const std::string& date,
                          const std::vector<RecipientOutcome>& failed,
                          const std::string& originalHeader);
