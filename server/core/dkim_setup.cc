/*
 * Loads the DKIM key table for the server or for the configuration check, and creates new signing
 * keys from the command line. Loading either publishes the usable keys and logs the faults, or
 * only prints the faults. Key creation runs in a fixed order: check the names, resolve the paths,
 * write the key, read it back, append the table line, print the DNS records. The first step that
 * fails ends it, so the table never gains a line for a key that could not be read back.
 */
#include "server/core/dkim_setup.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/device_root.h"
#include "platform/store_path.h"

#include "common/ascii_case.h"

#include "server/log/syslog_client.h"
#include "server/runtime/config.h"
#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"
#include "server/mailauth/signing_keys.h"

namespace {

// Domain names and selectors become a file name: letters, digits, '-' and '.' only, no
// empty label, so no text from the command line can reach another folder.
bool IsDnsName(const std::string& name) {
    if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.') {
        return false;
    }
    // Starting from '.' treats the beginning of the name like the end of a label. A dot right
    // after a dot is refused, so "a..b" fails at its second dot and ".." can never become part of
    // the file name.
    char previous = '.';
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok || (c == '.' && previous == '.')) return false;
        previous = c;
    }
    return true;
}

// Appends `line` to the table, starting a new line when the file does not end with one.
bool AppendTableLine(const std::string& hostPath, const std::string& line, std::string& error) {
    // Opened for reading too, because the last byte is inspected below; O_APPEND still puts the
    // write at the end of the file. A table that does not exist yet is created.
    const int fd = open(hostPath.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = hostPath + ": " + std::strerror(errno);
        return false;
    }
    std::string text = line + "\r\n";
    struct stat info {};
    if (fstat(fd, &info) == 0 && info.st_size > 0) {
        char last = '\n';
        // Without the extra line break, the new entry would run on from an unfinished last line
        // and spoil both. It goes into the same text, so separator and entry are written by one
        // call.
        if (pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n') text = "\r\n" + text;
    }
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!ok) error = hostPath + ": " + std::strerror(errno);
    // A close can report a write error that came late, so it counts as failure too. After a failed
    // write its error is ignored, which keeps the first reason.
    if (close(fd) != 0 && ok) {
        error = hostPath + ": " + std::strerror(errno);
        ok = false;
    }
    return ok;
}

}  // namespace

int LoadAndPublishSigningKeys() {
    std::shared_ptr<const SigningKeys> keys = LoadSigningKeys(CurrentConfig().dkimKeys.c_str());
    for (const std::string& error : keys->errors) {
        ServerLog().Log(("DKIM key table: " + error).c_str(), kSeverityError);
    }
    if (!keys->keys.empty()) {
        std::string line = "DKIM signing for";
        for (const std::string& domain : keys->domains) {
            // A domain may be listed without having a usable key; only those with at least one are
            // named in the log line.
            if (!KeysForDomain(keys->keys, domain).empty()) line += " " + domain;
        }
        line += ".";
        ServerLog().Log(line.c_str(), kSeverityInfo);
    }
    // Counted before the move below, which leaves this pointer empty. Faults do not hold back
    // publishing: the keys that loaded are put to use regardless.
    const int faults = static_cast<int>(keys->errors.size());
    PublishSigningKeys(std::move(keys));
    return faults;
}

// Loads the table afresh and lets it go on return, publishing nothing, so a check leaves the
// signing keys in use alone. RunConfigCheck adds the count to its problems.
int ReportSigningKeyProblems(FILE* out) {
    std::shared_ptr<const SigningKeys> keys = LoadSigningKeys(CurrentConfig().dkimKeys.c_str());
    for (const std::string& error : keys->errors) {
        std::fprintf(out, "DKIMKEYS: %s\n", error.c_str());
    }
    return static_cast<int>(keys->errors.size());
}

std::string QuotedTxtStrings(const std::string& text) {
    std::string quoted;
    // A 600-byte text becomes strings of 255, 255 and 90 bytes, and one of exactly 255 stays a
    // single string. The test for at == 0 lets an empty text in once, giving a pair of quotes
    // rather than nothing.
    for (size_t at = 0; at < text.size() || at == 0; at += 255) {
        if (!quoted.empty()) quoted += ' ';
        quoted += '"' + text.substr(at, 255) + '"';
        if (text.empty()) break;
    }
    return quoted;
}

int RunDkimKeygen(const std::string& domainGiven, const std::string& selector, bool ed25519,
                  FILE* out, FILE* err) {
    // The lower-case form is used for the file name, the table line and the printed records alike,
    // so they agree however the domain was typed. The selector keeps its case.
    const std::string domain = LowerAscii(domainGiven);
    if (!IsDnsName(domain) || !IsDnsName(selector)) {
        std::fprintf(err,
                     "tolvane: --dkim-keygen takes a domain name and a selector "
                     "(letters, digits, '-' and '.')\n");
        return 1;
    }
    // Kept in the configuration's own path form because keyFile is written into the table line;
    // the host forms resolved below are for system calls and messages.
    const std::string folder = "\\tolvane\\dkim\\";
    const std::string keyFile = folder + domain + "." + selector + ".key";
    std::string folderHost;
    std::string keyHost;
    std::string tableHost;
    const char* table = CurrentConfig().dkimKeys.c_str();
    std::string tableSystem = table != nullptr ? table : "";
    if (tableSystem.empty()) {
        std::fprintf(err, "tolvane: DKIMKEYS is empty: no key table to add the key to\n");
        return 1;
    }
    // A bare file name is taken to lie in the program folder; anything with a separator is
    // resolved as given.
    if (tableSystem.find_first_of("\\/") == std::string::npos) {
        tableSystem = platform::ProgramFolder() + tableSystem;
    }
    folderHost = platform::ConfiguredPath(folder.c_str());
    keyHost = platform::ConfiguredPath(keyFile.c_str());
    tableHost = platform::ConfiguredPath(tableSystem.c_str());
    if (folderHost.empty() || keyHost.empty() || tableHost.empty()) {
        std::fprintf(err, "tolvane: the key file or DKIMKEYS names no place below the root\n");
        return 1;
    }
    // A folder left by an earlier run is fine. Only this last level is created, so a missing
    // parent ends the command here.
    if (mkdir(folderHost.c_str(), 0700) != 0 && errno != EEXIST) {
        std::fprintf(err, "tolvane: %s: %s\n", folderHost.c_str(), std::strerror(errno));
        return 1;
    }
    const std::string failure =
        GenerateDkimKey(keyHost, ed25519 ? DkimKey::Algorithm::Ed25519 : DkimKey::Algorithm::Rsa);
    if (!failure.empty()) {
        std::fprintf(err, "tolvane: %s\n", failure.c_str());
        return 1;
    }
    // The new key, read back as the server will read it.
    DkimKey key;
    std::string pem;
    {
        std::ifstream file(keyHost, std::ios::binary);
        pem.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    const std::string unreadable = DkimKeyFromPem(pem, key);
    // Wipes the private key text from this buffer; it has to wait until DkimKeyFromPem has parsed
    // it. The parsed key is still needed for the public record.
    std::fill(pem.begin(), pem.end(), '\0');
    if (!unreadable.empty()) {
        std::fprintf(err, "tolvane: the new key %s cannot be read back: %s\n", keyHost.c_str(),
                     unreadable.c_str());
        return 1;
    }
    const std::string line = domain + " " + selector + " " + keyFile;
    std::string error;
    // By now the key file exists and is not removed on failure, so the message says where it is
    // and the line can be added by hand.
    if (!AppendTableLine(tableHost, line, error)) {
        std::fprintf(err, "tolvane: key written to %s, but the table line was not added: %s\n",
                     keyHost.c_str(), error.c_str());
        return 1;
    }
    std::fprintf(out, "Private key written to %s (mode 0600).\n", keyHost.c_str());
    std::fprintf(out, "Added to %s: %s\n", tableHost.c_str(), line.c_str());
    std::fprintf(out,
                 "Publish these DNS records, then send SIGHUP (systemctl reload brevlin) so "
                 "the server signs with the key:\n\n");
    // An RSA public key record can exceed the 255 bytes one TXT string may hold, hence the
    // splitting.
    std::fprintf(out,
                 "; DKIM: the public key receivers check this domain's signatures with.\n"
                 "%s._domainkey.%s IN TXT %s\n\n",
                 selector.c_str(), domain.c_str(), QuotedTxtStrings(DkimPublicRecord(key)).c_str());
    std::fprintf(out,
                 "; SPF: only the domain's MX hosts send its mail (a starting point: add "
                 "ip4:/include: for other senders).\n"
                 "%s IN TXT \"v=spf1 mx -all\"\n\n",
                 domain.c_str());
    std::fprintf(out,
                 "; DMARC: receivers report (p=none: take no action yet) on mail whose SPF and "
                 "DKIM do not match the From domain.\n"
                 "_dmarc.%s IN TXT \"v=DMARC1; p=none; rua=mailto:postmaster@%s\"\n",
                 domain.c_str(), domain.c_str());
    return 0;
}
