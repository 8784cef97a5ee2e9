// The DKIM signing keys of the domains the server signs for: the key table (DKIMKEYS, one
// line "domain selector keyfile" per key) and the PEM private keys it names. Loaded once,
// then only read, so any thread may use a loaded table. Nothing outside server/mailauth
// sees OpenSSL: the key is an opaque handle here.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

struct DkimKey {
    enum class Algorithm { Rsa, Ed25519 };
    // As written in the table; `domain` is the d= and `selector` the s= of a signature.
    std::string domain, selector, keyFile;
    // Taken from the key itself.
    Algorithm algorithm = Algorithm::Rsa;
    // The loaded private key.
    std::shared_ptr<evp_pkey_st> key;
};

struct DkimKeyLoad {
    std::vector<DkimKey> keys;
    // One line per fault, naming the file (and the table line) and the reason in words:
    // "/etc/k.pem is readable by others", "/etc/k.pem is too weak: 1024-bit RSA",
    // "/etc/k.pem is not a PEM private key", "/etc/k.pem: No such file or directory",
    // "/etc/dkim.txt:3: expected \"domain selector keyfile\"", "/srv/root/tolvane/dkim/k.key
    // leads outside the device root (...)". A faulty line gives no key;
    // the other lines still do.
    std::vector<std::string> errors;
};

// Where a key file is opened: a host path, and whether it lies on the device, where it is
// opened only as long as its resolution stays below the device root (no symbolic link out).
struct DkimKeyPath {
    // Not explicit: a bare host path (a test's table) converts.
    DkimKeyPath(std::string path, bool device = false)
        : hostPath(std::move(path)), onDevice(device) {}
    std::string hostPath;
    bool onDevice = false;
};

// Reads the key table at `tableHostPath` (a host path): one key per line, "domain selector
// keyfile" separated by blanks; blank lines and lines starting with '#' are ignored; a
// domain may have several lines (one per algorithm). `keyFilePath` turns a key file as
// written in the table into the path to open. A key file must be a PEM private key readable
// by its owner only; RSA keys need at least 2048 bits (RFC 8301), Ed25519 keys are taken too
// (RFC 8463); the algorithm is the key's own. A device key file that leads outside the root
// is an error: "/srv/root/tolvane/dkim/k.key leads outside the device root (a symbolic
// link); name a file outside the root by its absolute host path".
DkimKeyLoad LoadDkimKeys(const std::string& tableHostPath,
                         const std::function<DkimKeyPath(const std::string&)>& keyFilePath);

// The keys for `domain` (compared without regard to case), in table order; empty when none.
std::vector<const DkimKey*> KeysForDomain(const std::vector<DkimKey>& keys,
                                          const std::string& domain);

// Reads a PEM private key (RSA or Ed25519) from `pem` into `key.key` and `key.algorithm`.
// No strength check (the table loader adds that): "" or the reason in words.
std::string DkimKeyFromPem(const std::string& pem, DkimKey& key);

// The text of the key's DNS record (TXT at selector._domainkey.domain):
// "v=DKIM1; k=rsa; p=BASE64" (the DER public key) or "v=DKIM1; k=ed25519; p=BASE64" (the
// 32 bytes of the public key).
std::string DkimPublicRecord(const DkimKey& key);

// Writes a new private key (RSA 2048 bits or Ed25519), PEM, to `hostPath` with mode 0600;
// never overwrites: an existing file is an error. "" or the error in words.
std::string GenerateDkimKey(const std::string& hostPath, DkimKey::Algorithm algorithm);
