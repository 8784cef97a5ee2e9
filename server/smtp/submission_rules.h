// The rules of the ports where users hand in their own mail (SUBMISSIONPORT with STARTTLS,
// SMTPSPORT with TLS at once; RFC 6409, RFC 8314): which sender addresses a logged-in user
// owns, and the Date and Message-ID fields a message that lacks them is given. Pure
// functions except where a file or the clock is named; thread safe.
#pragma once

// standard
#include <cstddef>
#include <string>

// common
#include "common/key_value_table.h"

// True when the user who logged in as `user` may send as `address` (a bare address, as MAIL
// recorded it): its local part is the user name and its domain `me` or a line of
// `acceptedDomains` (the RCPTHOSTS table; letter case ignored in both parts, as user names
// and domains are matched everywhere else), or the file `senderFile` (a name as settings
// give it; missing or unreadable: no lines) lists it for the user on a line
// "user address [address...]" (the user name A-Z folded, the address letter case ignored;
// several lines for one user add up). False for null texts, an empty user name and the null
// sender "<>".
bool SenderOwnedBy(const char* user, const char* address, const char* me,
                   const KeyValueTable& acceptedDomains, const char* senderFile);

// Follows the header section of a message as its lines arrive, to learn whether it has a
// Date and a Message-ID field and where the section ends. The section ends at its first
// empty line; a line that is neither a field ("name:" with a name of printable characters
// other than the space) nor the continuation of one (it begins with a space or a tab) ends
// it as well, and then belongs to the body.
class HeaderWatch {
  public:
    enum class Verdict {
        Undecided,  // the start of the line seen so far does not tell yet
        InHeader,   // a field or a continuation: the section goes on
        EndsHeader  // the first line after the section
    };

    // Starts a new message.
    void Reset();
    // Judges the line that begins with `start` (`length` bytes seen so far, dot-unstuffed,
    // without its line end; `lineEnded` when that is the whole line). Undecided only while
    // the line is open and its first kDecideLength bytes leave it open whether it is a
    // field. The first EndsHeader ends the section; afterwards nothing is judged.
    Verdict Judge(const char* start, size_t length, bool lineEnded);
    // True until Judge has said EndsHeader, also for a message that ends within its header.
    bool InHeader() const { return inHeader_; }
    bool HasDate() const { return hasDate_; }
    bool HasMessageId() const { return hasMessageId_; }

    // A line start this long without a decision is taken as a field with a long name.
    static constexpr size_t kDecideLength = 998;

  private:
    bool inHeader_ = true;
    bool hasDate_ = false;
    bool hasMessageId_ = false;
};

// The fields a submitted message lacks, each a line ending with CR LF: "Date: <date>" when
// `needDate` and "Message-ID: <unique@me>" when `needMessageId`; empty when neither.
// The date is the local time with its offset from UTC (RFC 5322); the identity is unique
// within this host for the life of its clock.
std::string MissingHeaderFields(bool needDate, bool needMessageId, const char* me);
