// Storing a bounce: rundle hands the letter it wrote straight to the server's own delivery
// (DeliverMessage), never to the server's SMTP port, so that no relay rule stands between
// a sender in another domain (behind a forwarding alias, or of a backup-MX domain) and the
// news that its mail failed. A sender of this server (ME) gets the letter in its mailbox,
// through its alias file when it names one; a sender in another domain gets a queue entry
// in the server's layout (index, then copy, each written whole), which rundle sends on like
// any queued message. A local sender whose mailbox cannot take the letter for good (no
// such user) has it go to the postmaster's mailbox instead.
// The stored message is "Return-Path: <>" (the null sender: a bounce never bounces
// itself), a Received line naming ME, then the letter as composed.
// Reads TMPDIR, HOMEDIR, QUEUEDIR and ME from the current Config; on the caller's thread.
#pragma once

#include <string>

class SyslogClient;

struct StoredBounce {
    enum class Where {
        NotStored,   // nothing was kept: `reason` says why; try again later
        Mailbox,     // the sender's mailbox (or the mailboxes its alias file names)
        Queue,       // a queue entry named `name` (some address is in another domain)
        Postmaster,  // the sender's mailbox cannot hold it: the postmaster's has it
    };
    Where where = Where::NotStored;
    std::string name;    // the message's file name in the mailbox or the queue
    std::string reason;  // why it was not stored
};

// Stores `letter` (header and body, CR LF line ends) for `sender` (not empty), dated now,
// with `me` in its trace line. Events of the delivery go to `log`; the caller logs the
// outcome.
StoredBounce StoreBounce(const std::string& sender, const std::string& me,
                         const std::string& letter, SyslogClient& log);
