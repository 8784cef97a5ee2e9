// The bounce: the letter that tells a sender which recipients of a message could not be
// reached and why, as a delivery status notification (RFC 3464): a multipart/report of
// report-type delivery-status whose first part is the explanation in words, the second the
// machine-readable report (message/delivery-status: Reporting-MTA and Arrival-Date, then
// per recipient Final-Recipient, Action, Status, Remote-MTA and Diagnostic-Code) and the
// third the header of the returned message (text/rfc822-headers). It goes out with the
// null sender "<>" (so it can never bounce itself) and "Auto-Submitted: auto-generated"
// (RFC 3834), under a Message-ID of ME; StoreBounce (rundle/bounce_store.h) stores it.
// rundle sends no delay notices: a sender hears of a message only when it fails for good.
// Pure text work; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rundle/remote_transfer.h"

// The header of a queued message: the lines after the first ("Return-Path: ...") up to
// the first empty line, at most 64 KiB; line ends as stored. Empty when the copy cannot
// be read.
std::string ReadOriginalHeader(const std::string& copyPath);

// What a bounce says. Each failed recipient's `reply` is why it failed (the host's reply,
// or rundle's own reason) and its `relay` ("HOST[ADDR]:PORT", or "none") the host that
// gave it.
struct BounceFacts {
    std::string me;         // this host's name (ME): Reporting-MTA, From and Message-ID
    std::string sender;     // the envelope sender of the returned message, the letter's To
    std::string date;       // the letter's Date (RFC 5322 date text)
    std::string arrival;    // when the returned message was queued (RFC 5322 date text)
    std::string messageId;  // "<...@me>" (NewBounceMessageId)
    std::vector<RecipientOutcome> failed;
    std::string originalHeader;  // as ReadOriginalHeader gives it
};

// A new Message-ID for a letter of `me`: "<time.random@me>", unique without a registry.
std::string NewBounceMessageId(const std::string& me);

// The Status of a failed recipient (RFC 3463) from its reason: the enhanced code of the
// host's reply when it has one of the reply's class, else "5.0.0" (or "4.0.0") for a plain
// reply; "4.4.7" for a message that outlived the queue lifetime; "5.4.4" (no route) for a
// reason of rundle's own, such as a domain that does not exist.
std::string DeliveryStatusCode(const std::string& reason);

// The whole bounce letter (header and body, CR LF line ends).
std::string ComposeBounce(const BounceFacts& facts);
