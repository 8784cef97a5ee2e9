// The status letter to the postmaster, written at every start before the listeners run:
// the build, every setting in table order, free storage and memory against their
// watermarks, and the accepted recipient domains. It is composed in a spool file in
// TMPDIR and delivered like a received message to the local recipient "postmaster"
// (its mailbox folder, or wherever an alias file of that name sends it).
#pragma once

// Composes and delivers the letter. Never fails visibly: a spool file that cannot be
// created means no letter, a failed write a shortened one; a failed delivery is logged
// at warning level ("failed create mail to postmaster. you must check postmaster
// account."), as is a recipient table that cannot be made ("... check memory."). The
// spool file is gone afterwards. Only on the start-up thread, before other threads run.
void SendPostmasterLetter();
