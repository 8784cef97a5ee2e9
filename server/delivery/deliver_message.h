// Local delivery and the remote queue: a finished message file reaches every recipient
// the mail server can serve itself. Alias files in the home folder are expanded; mail for
// other domains becomes a queue entry (a copy in QUEUEDIR and a recipient index in
// QUEUEDIR "index\", both under the message file's name) for the remote-delivery
// program; every local recipient gets a copy under the same name in its mailbox folder.
// All or nothing: when any copy fails, every file this delivery wrote is removed again.
// Each copy appears whole under its final name and is on storage before the next step,
// so success means every copy survives a crash. Copies never replace an existing file.
// Runs on the caller's thread (an SMTP worker, or the start-up thread for the postmaster
// letter); several deliveries may run at once as long as their message names differ.
#pragma once

#include <string>

#include "common/outcome.h"

namespace platform {
struct CopyInsertion;
}

class KeyValueFile;
class SyslogClient;

// The number of alias-expansion steps after which expansion gives up (an alias that names
// itself, directly or through others).
constexpr unsigned kAliasStepLimit = 10001;

// The outcome of a failed read, write, flush, copy or rename that left `error` (an errno
// value), with `reason` as its words: temporary with reply code 452 when storage or inodes
// ran out (ENOSPC, EDQUOT); temporary with 451 for a fault of this machine that its admin
// can mend (EIO, EACCES, EPERM, EROFS; EMFILE, ENFILE, ENOMEM); permanent with 552 for every
// other (ENOENT, EEXIST, ENOTDIR, ENAMETOOLONG, ...): a later attempt would meet it again.
Outcome DeliveryOutcomeOfError(int error, std::string reason);

// Delivers the message file `messagePath` (system form; read, never moved or deleted: the
// caller removes it, and may hold it open) to the addresses that are the keys of
// `localRecipients` (this server's users, or a bare user name such as "postmaster") and
// `remoteRecipients` (other domains). Alias expansion rewrites both tables; the caller
// discards them afterwards. Events go to `log` ("ID: delivery to (%s).", "ID: queing remote
// delivery file.", "alias loop found. ...", "delivery failed. delete message file for
// (%s).").
// Succeeds when every copy was made (also when, after alias expansion, no recipient is
// left). Otherwise nothing of this delivery is left behind and the outcome says why, its
// reason as the recipients' lines give it: DeliveryOutcomeOfError of the errno when an alias
// file read, a write, flush, copy or rename of the queue entry or of a local copy failed (so
// a folder the server may not write, a read-only or full file system, a disk error is
// temporary, 452 or 451); permanent with 552 for every other failure: a null or empty path, HOMEDIR
// or QUEUEDIR not set, a missing message file, no mailbox folder, a path that would leave the
// root, a file of that name already there. A queue entry or local
// copy that cannot be written is logged at error, naming the folder and the reason ("mailbox folder
// \tolvane\local\bob\ (/srv/mail/tolvane/local/bob/) cannot be written: Permission
// denied; the sender is asked to try again."). Files that were there before are never
// removed. With `insertion` every copy has those bytes at its offset (the DKIM-Signature
// fields of a message signed at intake go in below its trace lines as it is copied, so the
// spool file is never rewritten).
// Every line of a delivery starts with the message's id (the file name without ".txt");
// its outcome is one info line per recipient (after alias expansion): "to=<r>
// status=delivered" for each mailbox copy and "to=<r> status=queued" for each queued
// recipient once every copy is made, preceded by `acceptedText` when given (the line that
// tells the message was accepted); or "to=<r> status=failed (reason)" for each when the
// delivery failed.
Outcome DeliverMessage(const char* messagePath, KeyValueFile& localRecipients,
                       KeyValueFile& remoteRecipients, SyslogClient& log,
                       const platform::CopyInsertion* insertion = nullptr,
                       const char* acceptedText = nullptr);
