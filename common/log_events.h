// The words of the mail system's log lines, in one place for the programs that write them
// (tolvane, rundle) and the viewer that reads them (tarnic): the syslog tags, the level
// names of the copy on standard error, and the event lines
//
//     ID: EVENT key=value key=value ... (note)
//
// such as "S00A3F21C: reject stage=RCPT from=<a@example.com> to=<b@example.org>
// client=... status=rejected (550 ...)" or "1a2b3c4d-20261216-005516-123: to=<bob@example.org>
// status=delivered" (a line of recipient and status has no EVENT word). Log files, filters
// and the viewer's tables read these words, so a word here is never changed; a new event or
// key is added here and used from here on both sides. Constants and one inline helper;
// nothing to link.
#pragma once

#include <string>
#include <string_view>

namespace log_events {

// The syslog tags: the server itself, its SMTP conversations, its POP3 conversations (all
// three tolvane), and the delivery program.
inline constexpr char kTagServer[] = "MAILD";
inline constexpr char kTagSmtp[] = "RSMTP";
inline constexpr char kTagPop3[] = "POP3";
inline constexpr char kTagRundle[] = "RUNDLE";

// The program that logs under each tag.
struct TagOfProgram {
    const char* tag;
    const char* program;
};
inline constexpr TagOfProgram kTagPrograms[] = {
    {kTagServer, "tolvane"},
    {kTagSmtp, "tolvane"},
    {kTagPop3, "tolvane"},
    {kTagRundle, "rundle"},
};

// The level names of the copy on standard error, by syslog severity 0..7.
inline constexpr int kLevelCount = 8;
inline constexpr const char* kLevelNames[kLevelCount] = {
    "emergency", "alert", "critical", "error", "warning", "notice", "info", "debug",
};

// Events: the first word of an event line.
inline constexpr char kEventConnect[] = "connect";        // a conversation begins
inline constexpr char kEventDisconnect[] = "disconnect";  // and ends
inline constexpr char kEventLogin[] = "login";            // AUTH, USER/PASS or APOP
inline constexpr char kEventReject[] = "reject";          // a refused command of a conversation
inline constexpr char kEventAccepted[] = "accepted";      // a message taken at the final "."
inline constexpr char kEventBounce[] = "bounce";          // a bounce made for a message
inline constexpr char kEventDkim[] = "dkim";              // the signing of an outgoing message

// Keys.
inline constexpr char kKeyClient[] = "client";  // NAME[ADDR] of the peer
inline constexpr char kKeyPort[] = "port";
inline constexpr char kKeyMessages[] = "messages";
inline constexpr char kKeyUser[] = "user";
inline constexpr char kKeyMethod[] = "method";
inline constexpr char kKeyStage[] = "stage";
inline constexpr char kKeyConn[] = "conn";  // the conversation that brought a message
inline constexpr char kKeyFrom[] = "from";
inline constexpr char kKeyTo[] = "to";
inline constexpr char kKeySize[] = "size";
inline constexpr char kKeyRecipientCount[] = "nrcpt";
inline constexpr char kKeyMessageId[] = "msgid";  // the message's Message-ID field
inline constexpr char kKeyId[] = "id";            // another message, such as a bounce
inline constexpr char kKeyRelay[] = "relay";
inline constexpr char kKeyDelay[] = "delay";
inline constexpr char kKeyTls[] = "tls";
inline constexpr char kKeyDomain[] = "domain";
inline constexpr char kKeyStatus[] = "status";

// Values of status=: what became of a message for one recipient...
inline constexpr char kStatusDelivered[] = "delivered";  // copied into a local mailbox
inline constexpr char kStatusQueued[] = "queued";        // put in the queue for another domain
inline constexpr char kStatusSent[] = "sent";            // taken by the receiving server
inline constexpr char kStatusDeferred[] = "deferred";    // to be tried again
inline constexpr char kStatusBounced[] = "bounced";      // refused for good, a bounce made
inline constexpr char kStatusFailed[] = "failed";        // not stored (or a login refused)
// ... of a refused command, a login and a signature.
inline constexpr char kStatusRejected[] = "rejected";
inline constexpr char kStatusOk[] = "ok";
inline constexpr char kStatusUnsigned[] = "unsigned";

// " key=value": one field of an event line with the blank before it. `value` must already
// be in the form of log_value.h (LogValue, LogAddress) where outside text can reach it.
inline std::string Field(std::string_view key, std::string_view value) {
    std::string field;
    field.reserve(key.size() + value.size() + 2);
    field += ' ';
    field += key;
    field += '=';
    field += value;
    return field;
}

}  // namespace log_events
