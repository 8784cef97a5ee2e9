// The command line of sendmail, as the programs that send mail through a local mail
// server call it (cron, mdadm, logwatch, unattended-upgrades, git send-email):
//   sendmail [options] [--] [recipient ...]
//   mailq [--root DIR]          (the program called by that name: sendmail -bp)
//   newaliases                  (sendmail -bi)
// Options may be clustered ("-ti") and a value may follow its letter or come as the next
// argument ("-fme@x", "-f me@x"). Pure parsing; thread safe.
#pragma once

#include <string>
#include <vector>

// Exit statuses (sysexits.h), the ones sendmail uses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 64;        // EX_USAGE: bad command line, no recipients
inline constexpr int kExitDataErr = 65;      // EX_DATAERR: the message or sender was refused
inline constexpr int kExitNoUser = 67;       // EX_NOUSER: a recipient was refused
inline constexpr int kExitUnavailable = 69;  // EX_UNAVAILABLE: the server refuses service
inline constexpr int kExitSoftware = 70;     // EX_SOFTWARE: out of memory and the like
inline constexpr int kExitIoErr = 74;        // EX_IOERR: standard input could not be read
inline constexpr int kExitTempFail = 75;     // EX_TEMPFAIL: try again later; keep the message
inline constexpr int kExitConfig = 78;       // EX_CONFIG: the named device root is missing

// What the command is asked to do.
enum class SendmailMode {
    Deliver,         // -bm, the default: send the message on standard input
    ListQueue,       // -bp, or called as mailq: list the server's queue
    RunQueue,        // -q: try every queued message now
    RebuildAliases,  // -bi, or called as newaliases: nothing to rebuild
};

struct SendmailOptions {
    SendmailMode mode = SendmailMode::Deliver;
    bool help = false;
    bool version = false;
    // -t: recipients from the To, Cc and Bcc fields too (Bcc is removed).
    bool recipientsFromHeaders = false;
    // -i, -oi: a line "." alone is message text, not the end of input.
    bool ignoreDots = false;
    // -v: the SMTP conversation on standard error.
    bool verbose = false;
    // -f ADDR / -r ADDR: the envelope sender ("" for the null sender "<>").
    bool senderGiven = false;
    std::string sender;
    // -F NAME: the full name for a From field the message lacks.
    bool fullNameGiven = false;
    std::string fullName;
    // --root DIR (null when not given).
    const char* root = nullptr;
    std::vector<std::string> recipients;
};

// Parses argv; argv[0]'s last path component "mailq" or "newaliases" chooses that mode.
// Returns kExitOk, or kExitUsage with `error` saying why (without the program name).
// Accepted and ignored, for the callers that pass them: -oX (every -o option but -oi: -oem,
// -odb, -odi, ...), -U, -G, -n, -m, -x, and -B, -N, -R, -V, -X, -C, -L, -O, -h, -d with
// their values. Refused: the other -b modes, -q with an interval or a selection (-q30m,
// -qI...), and recipients given to a mode other than Deliver.
int ParseSendmailOptions(int argc, char** argv, SendmailOptions& options, std::string& error);
