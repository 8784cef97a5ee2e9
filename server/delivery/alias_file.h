// Alias files: a file in the home folder named like a local user ("\tolvane\local\staff")
// stands for the addresses it lists, one per line (CR, LF or CR LF), each a bare address,
// a name with the address in angle brackets, or a local name without domain (the ME
// setting completes it). Lines that do not parse, and addresses no mailbox could hold,
// are skipped. Called on the delivering thread; reads the settings only.
#pragma once

class KeyValueFile;

// Adds the addresses of the alias file `aliasPath` (system form) to the recipient tables:
// this server's users to `localRecipients`, other domains to `remoteRecipients`, each
// with an empty value and in the order of the lines (an address already present moves
// to the end). Lines are read in pieces of at most 256 bytes. Returns true when the file
// was read to its end; false when it cannot be opened or an address could not be stored
// (the tables may then hold part of the file's addresses).
bool ReadAliasFile(const char* aliasPath, KeyValueFile& localRecipients,
                   KeyValueFile& remoteRecipients);
