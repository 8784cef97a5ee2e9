// LogLine: one log line of the mail server or its delivery program, taken apart. The
// senders write
//
//     <PRI>Mmm dd hh:mm:ss HOST TAG[PID]: #SEQ ID: event key=value ... (free text)
//
// and the same line may reach the viewer as a datagram, as a line of the viewer's own log
// file (a severity label such as "INF:" in front), or as a line of a syslog file or of
// journalctl's short forms (no <PRI>, a BSD or ISO 8601 time stamp, with or without a
// fraction). Every part after TAG is optional. tolvane's copy of its log on standard error,
//
//     YYYY-MM-DD hh:mm:ss tolvane[PID]: LEVEL: TAG: ID: event key=value ... (free text)
//
// is read too, alone (journalctl -o cat), after the journal's own head (journalctl -o
// short, -o short-iso) or in a JSON entry (journalctl -o json, journal_entry.h): the level
// gives the severity, TAG the tag. A line whose head is in
// none of these forms is kept whole as a raw line. Values are written with the bytes that
// would break a line into words (blank, "=", "<", ">", quote, backslash, bytes above 126)
// as \xHH; a LogLine keeps them so. No state; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct LogKey {
    std::string key;
    std::string value;
};

struct LogLine {
    std::string raw;      // the whole line as given (without its line end)
    bool parsed = false;  // the head (time, host, tag) was in the syslog form
    int severity = -1;    // from <PRI> or the label; -1 when neither is there
    int year = 0;         // 0 when the time stamp has none (the BSD form)
    int month = 0;        // 1..12
    int day = 0;          // 1..31
    std::string time;     // the time stamp as written
    std::string clock;    // "hh:mm:ss"
    std::string host;
    std::string tag;    // "MAILD", "RUNDLE", ...
    long pid = -1;      // -1: no [PID]
    uint64_t seq = 0;   // 0: no #SEQ
    std::string text;   // everything after "#SEQ " (or after "TAG[PID]: ")
    std::string id;     // a conversation or message id at the start of text, or ""
    std::string body;   // text after "ID: " (all of text without an id)
    std::string event;  // the first word of body that is no key=value ("accepted"), or ""
    std::vector<LogKey> keys;
    std::string note;  // the final parenthesised part, without its parentheses

    // The value of `key`, or nullptr.
    const std::string* Get(std::string_view key) const;
    // The value of `key` as BareAddress gives it ("" when missing).
    std::string Address(std::string_view key) const;
    bool Has(std::string_view key) const { return Get(key) != nullptr; }
};

// Takes `line` apart into `out` (which is reset first). Returns out->parsed. Never fails on
// any input: a line that is not in the form keeps only raw (and the severity of a label or
// <PRI> in front, when there is one).
bool ParseLogLine(std::string_view line, LogLine* out);

// `value` with each \xHH (two hex digits) turned back into its byte.
std::string UnescapeValue(std::string_view value);
// The address of a value: unescaped, then the angle brackets removed ("<>" gives "").
std::string BareAddress(std::string_view value);

// True for a conversation id ("S00A3F21C", "P…": S or P and 8 upper-case hex digits).
bool IsConversationId(std::string_view text);
// True for a message id ("1a2b3c4d-20261216-005516-123").
bool IsMessageId(std::string_view text);

// The program name of a syslog tag: "tolvane" for MAILD, RSMTP (its SMTP conversations)
// and POP3 (its POP3 conversations), "rundle" for RUNDLE, any other tag as it stands.
std::string ProgramOfTag(std::string_view tag);

// The severity of a label ("INF:" ... "EMG:") at the start of `text`, or -1.
int SeverityOfLabel(std::string_view text);
