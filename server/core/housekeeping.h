// The two periodic housekeeping rounds of the mail server. The server's event loop runs
// each once at start-up and then every CLEANUPTIMER and SENDMAILROUNDTIMER seconds. Both
// run on the main thread while the protocol threads go on; they share files with those
// threads without a lock, relying on the platform's refusal to delete a file that this
// process holds open. Only on the main thread.
#pragma once

// Logs "cleanup thread regular round." (debug), then: deletes the temporary files of
// writes cut short by a crash (hidden copies of platform::CopyFileWhole, and key/value files'
// temporaries) that are over an hour old and not held locked, in every mailbox folder, the
// queue and the queue index, never a final name; asks PopBeforeSmtp::Check about
// every record ending in ".pbs" in POPAUTHDIR (which deletes the expired ones), deletes
// every file ending in ".lock" (any letter case) directly in HOMEDIR, and every file
// directly in TMPDIR. Files held with an exclusive flock (messages being received or
// composed, POP3 lock files in use) survive until a later round; subfolders are never
// entered; missing folders give empty listings; failed deletions are ignored.
void CleanupRound();

// Starts the remote-delivery program without an argument, whether or not the queue holds
// anything and whether or not an earlier copy still runs. Logs "Rundle regular round."
// (debug) when it started, "Rundle regular round, create process failed." (error) when
// it did not.
void SendMailRound();
