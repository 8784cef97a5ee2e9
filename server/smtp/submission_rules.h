// The rules of mail that users hand in themselves (SUBMISSIONPORT with STARTTLS, SMTPSPORT
// with TLS at once, RFC 6409 and RFC 8314; and any port after AUTH): which sender addresses
// a logged-in user owns, in MAIL FROM and in the From field of the message, and the Date,
// Message-ID and To fields a message that lacks them is given. Pure functions except where
// a file or the clock is named; thread safe.
#pragma once

// standard
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// common
#include "common/key_value_table.h"

// True when the user who logged in as `user` may send as `address` (a bare address, as MAIL
// recorded it): its local part is the user name and its domain `me` or a line of
// `acceptedDomains` (the RCPTHOSTS table; letter case ignored in both parts, as user names
// and domains are matched everywhere else), or the file `senderFile` (a name as settings
// give it; missing or unreadable: no lines) lists it for the user on a line
// "user address [address...]" (the user name A-Z folded, the address letter case ignored;
// several lines for one user add up; an entry "@domain" covers every address of exactly
// that domain). False for null texts, an empty user name and the null sender "<>".
bool SenderOwnedBy(const char* user, const char* address, const char* me,
                   const KeyValueTable& acceptedDomains, const char* senderFile);

// The addresses a From field's value names (RFC 5322 mailbox-list; folds may stand in it):
// `mailboxes` are the bare addresses, in order, as written (a quoted local part keeps its
// quotes); `shown` the address-shaped words (text@text) of display names and comments, which
// a reader's mail program shows as if they were the sender. `readable` is false, and both
// lists then mean nothing, for a value without any address, with a group, an unclosed quote,
// comment or bracket, two brackets in one mailbox, text after a bracket, or an address
// without a local part or a domain.
struct FromFieldAddresses {
    bool readable = false;
    std::vector<std::string> mailboxes;
    std::vector<std::string> shown;
};
FromFieldAddresses ReadFromField(std::string_view value);

// Whether the From fields of a message a user handed in name only that user's addresses.
enum class HeaderFromVerdict {
    Owned,       // every address, shown ones included, is the user's (SenderOwnedBy)
    NoFrom,      // the message has no From field
    Unreadable,  // a From field cannot be read as addresses (ReadFromField), or is too long
    NotOwned     // an address is not the user's: `address` names the first such
};
struct HeaderFromJudgement {
    HeaderFromVerdict verdict = HeaderFromVerdict::NoFrom;
    std::string address;
};
// Judges the values of the message's From fields (`fromValues`, several when the message
// has several) for `user` by the rule of SenderOwnedBy (the other arguments are its own).
HeaderFromJudgement JudgeHeaderFrom(const std::vector<std::string>& fromValues, const char* user,
                                    const char* me, const KeyValueTable& acceptedDomains,
                                    const char* senderFile);

// Follows the header section of a message as its lines arrive, to learn whether it has a
// Date, a Message-ID and a recipient field (To, Cc or Bcc), what its From fields say, and
// where the section ends. The section ends at its first empty line; a line that is neither
// a field ("name:" with a name of printable characters other than the space) nor the
// continuation of one (it begins with a space or a tab) ends it as well, and then belongs
// to the body.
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
    // The rest of a line Judge has said InHeader for, as it arrives (dot-unstuffed, without
    // the line end): kept when the line belongs to a From field.
    void Continue(const char* piece, size_t length);
    // True until Judge has said EndsHeader, also for a message that ends within its header.
    bool InHeader() const { return inHeader_; }
    bool HasDate() const { return hasDate_; }
    bool HasMessageId() const { return hasMessageId_; }
    // True when a To, Cc or Bcc field was seen.
    bool HasRecipientField() const { return hasRecipients_; }
    // The values of the From fields seen, one per field, folds made blanks; a field cut
    // short at kFromFieldMax bytes holds a lone "<" so that it reads as unreadable.
    const std::vector<std::string>& FromValues() const { return fromValues_; }

    // A line start this long without a decision is taken as a field with a long name.
    static constexpr size_t kDecideLength = 998;
    // The most of From fields kept; no real sender list comes near it.
    static constexpr size_t kFromFieldMax = 16384;

  private:
    void KeepFrom(const char* text, size_t length);

    bool inHeader_ = true;
    bool hasDate_ = false;
    bool hasMessageId_ = false;
    bool hasRecipients_ = false;
    // Set while the lines of a From field go by.
    bool inFrom_ = false;
    size_t fromBytes_ = 0;
    std::vector<std::string> fromValues_;
};

// The fields a submitted message lacks, each a line ending with CR LF: "Date: <date>" when
// `needDate`, "Message-ID: <unique@me>" when `needMessageId` and "To: undisclosed-recipients:;"
// when `needTo` (a message without To, Cc or Bcc); empty when none. The date is the local
// time with its offset from UTC (RFC 5322); the identity is unique within this host for the
// life of its clock.
std::string MissingHeaderFields(bool needDate, bool needMessageId, bool needTo, const char* me);
