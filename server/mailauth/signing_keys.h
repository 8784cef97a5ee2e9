// The DKIM keys the server signs with: the table that DKIMKEYS names, loaded at start and at
// every reload (SIGHUP) on the main thread and published whole, like the settings tables. A
// conversation takes the table in force when its message starts (CurrentSigningKeys) and
// holds it to the end of that message; a replaced table is freed when the last holder ends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/mailauth/dkim_key_table.h"

struct SigningKeys {
    // The usable keys, in table order.
    std::vector<DkimKey> keys;
    // Every domain the table names, with a usable key or not (lower case): mail from a
    // domain listed here without a key goes out unsigned with an error line, never silently.
    std::vector<std::string> domains;
    // One line per fault, naming the file and the reason (see LoadDkimKeys).
    std::vector<std::string> errors;
    // Where the table was looked for (host path); empty when DKIMKEYS is empty.
    std::string tableHostPath;
    bool tableFound = false;
};

// Where a key file as the table writes it is read from, by the rule of the TLS files
// (platform/host_files.h): a path starting with "/" that names an existing host file is that
// host file (read only); any other is a path on the device, a bare name in the server's
// folder, and is opened only where it stays below the device root: a symbolic link (or a
// "..") that leads out of it makes the key an error, never a silent read of a host file.
DkimKeyPath DkimKeyFilePath(const std::string& written);

// Loads the table that `setting` (the DKIMKEYS value, system form) names. An empty value or
// a missing file is no table: no keys and no error.
std::shared_ptr<const SigningKeys> LoadSigningKeys(const char* setting);

// Makes `keys` the table handed out from now on. Any thread.
void PublishSigningKeys(std::shared_ptr<const SigningKeys> keys);

// The table published last (an empty one before the first PublishSigningKeys).
std::shared_ptr<const SigningKeys> CurrentSigningKeys();

// True when the table names `domain` (letter case ignored).
bool TableNamesDomain(const SigningKeys& keys, const std::string& domain);
