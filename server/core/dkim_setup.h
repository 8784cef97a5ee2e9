// The server's side of DKIM: the key table at start and at SIGHUP, its problems in --check,
// and the --dkim-keygen command that makes a key and prints the DNS records to publish.
#pragma once

#include <cstdio>
#include <string>

// Loads the table that DKIMKEYS names, logs each fault as an error line naming the file and
// publishes the keys that loaded for the conversations that start from now on. Main thread.
// Returns the number of faults.
int LoadAndPublishSigningKeys();

// --check: one line per fault of the key table and its keys. Returns their number.
int ReportSigningKeyProblems(FILE* out);

// --dkim-keygen DOMAIN SELECTOR [--ed25519]: writes a new private key (mode 0600) to
// \tolvane\dkim\DOMAIN.SELECTOR.key, adds its line to the DKIMKEYS table and prints the
// DKIM, SPF and DMARC records to publish. Exit status: 0, or 1 with the reason on `err`.
int RunDkimKeygen(const std::string& domain, const std::string& selector, bool ed25519, FILE* out,
                  FILE* err);

// The TXT record text split into quoted strings of at most 255 bytes, blank-separated, as a
// zone file writes one long record.
std::string QuotedTxtStrings(const std::string& text);
