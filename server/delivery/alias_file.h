// Alias files: a file in the home folder named like a local user ("\tolvane\local\staff")
// stands for the addresses it lists, one per line (CR, LF or CR LF), each a bare address,
// a name with the address in angle brackets, or a local name without domain (the ME
// setting completes it). Lines that do not parse, and addresses no mailbox could hold,
// are skipped. Called on the delivering thread; reads the settings only.
//
// Built-in aliases: the role names every mail domain should answer (RFC 2142 abuse and
// hostmaster) and the system's own senders and receivers (root, MAILER-DAEMON) reach the
// postmaster on every server, with no file. An alias file or a mailbox folder of the same
// name in the home folder takes their place, so the admin can send them elsewhere.
#pragma once

#include "common/outcome.h"

class KeyValueFile;

// Adds the addresses of the alias file `aliasPath` (system form) to the recipient tables:
// this server's users to `localRecipients`, other domains to `remoteRecipients`, each
// with an empty value and in the order of the lines (an address already present moves
// to the end). Lines are read in pieces of at most 256 bytes. Succeeds when the file was
// read to its end. Fails when it cannot be opened or an address could not be stored (the
// tables may then hold part of the file's addresses), as DeliveryOutcomeOfError judges the
// system's error, with the system's words for it as the reason ("Permission denied").
Outcome ReadAliasFile(const char* aliasPath, KeyValueFile& localRecipients,
                      KeyValueFile& remoteRecipients);

// The local part a built-in alias stands for ("postmaster") when the local part of
// `address` (up to its last "@"; letter case ignored) is root, abuse, hostmaster or
// mailer-daemon; else null. Whether a file or folder of that name overrides it is the
// caller's test. Pure; thread safe.
const char* BuiltInAliasTarget(const char* address);
