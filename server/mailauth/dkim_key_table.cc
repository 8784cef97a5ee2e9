/*
 * Loads DKIM signing keys from a table file, finds them by domain, builds their public DNS records
 * and creates new key files. LoadDkimKeys reads the table and then each key file it names through
 * ReadSmallFile, and hands the key text to DkimKeyFromPem. A bad row adds an error and is skipped,
 * so the other rows still load. An empty string from DkimKeyFromPem or GenerateDkimKey means
 * success, but from DkimPublicRecord it means there is no record.
 */
#include "server/mailauth/dkim_key_table.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/host_files.h"

#include "common/ascii_case.h"
#include "common/base64.h"

#include "server/mailauth/dkim_text.h"

namespace {

constexpr off_t kMaxTableFile = 1 << 20;
constexpr off_t kMaxKeyFile = 64 << 10;
constexpr int kMinRsaBits = 2048;

// Wipes what a key file held before the memory goes.
struct SecretText {
    std::string text;
    ~SecretText() {
        // The optimiser may drop a plain memset of memory about to be freed; OPENSSL_cleanse is
        // made to stay.
        if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
    }
};

// The whole of the regular file at `path` in `data`, or false with `error` in words. With
// `privateFile`, a file that its group or others may read is refused; with `belowRoot`, one
// whose path leads outside the device root.
bool ReadSmallFile(const std::string& path, off_t limit, bool privateFile, std::string& data,
                   std::string& error, bool belowRoot = false) {
    // O_NONBLOCK keeps open from waiting on a FIFO that has no writer; the file type check below
    // then refuses it. O_NOCTTY keeps a terminal from becoming the controlling one.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    const int fd = belowRoot ? platform::OpenBelowRoot(path, flags) : open(path.c_str(), flags);
    if (fd == -1) {
        // Saved first, because building the message may change errno.
        const int why = errno;
        error = why == EXDEV && belowRoot
                    ? path +
                          " leads outside the device root (a symbolic link); name a file "
                          "outside the root by its absolute host path"
                    : path + ": " + std::strerror(why);
        return false;
    }
    struct stat info {};
    // The checks ask the open descriptor, not the path, so they describe the very file that is
    // read even if the path is replaced meanwhile.
    bool ok = fstat(fd, &info) == 0;
    if (!ok) {
        error = path + ": " + std::strerror(errno);
    } else if (S_ISDIR(info.st_mode)) {
        error = path + ": " + std::strerror(EISDIR);
        ok = false;
    } else if (!S_ISREG(info.st_mode)) {
        error = path + ": not a regular file";
        ok = false;
    } else if (info.st_size > limit) {
        error = path + ": too large";
        // Mode 0640 is refused here, and 0600 passes.
        ok = false;
    } else if (privateFile && (info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        error = path + " is readable by others";
        ok = false;
    }
    if (ok) {
        // The size is fixed before reading, so a file that grows is read only up to the checked
        // size. One that shrinks ends the loop at n == 0 and is trimmed by the resize. The buffer
        // never regrows during the read, which would leave an unwiped copy of a key behind.
        data.assign(static_cast<size_t>(info.st_size), '\0');
        size_t got = 0;
        while (got < data.size()) {
            const ssize_t n = read(fd, &data[got], data.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = path + ": " + std::strerror(errno);
                ok = false;
                break;
            }
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        data.resize(got);
    }
    close(fd);
    return ok;
}

// Passphrase callback for PEM_read_bio_PrivateKey. Without it OpenSSL would prompt on the
// terminal; -1 makes an encrypted key fail instead, and the flag lets the caller name that cause.
int RefusePassphrase(char*, int, int, void* asked) {
    *static_cast<bool*>(asked) = true;
    return -1;
}

// A domain or selector as a DNS name: letters, digits, '-', '_' and '.', nothing else (the
// value lands in a header field and a DNS query).
bool IsDnsName(std::string_view name) {
    // A dot at either end is refused, so the fully qualified form "example.org." does not pass.
    if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.')
        return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return name.find("..") == std::string_view::npos;
}

// Splits at runs of blanks and tabs, so no word is empty. The views point into the caller's text,
// which must outlive them.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        const size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
        if (at > start) words.push_back(line.substr(start, at - start));
    }
    return words;
}

}  // namespace

// Sets the algorithm and the key, and only on success. A failure text is the end of a sentence
// that LoadDkimKeys puts after the path.
std::string DkimKeyFromPem(const std::string& pem, DkimKey& key) {
    ERR_clear_error();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) return "out of memory";
    bool asked = false;
    EVP_PKEY* loaded = PEM_read_bio_PrivateKey(bio.get(), nullptr, RefusePassphrase, &asked);
    // A failed parse leaves entries in the thread's OpenSSL error queue, where a later call could
    // take them for its own.
    ERR_clear_error();
    if (loaded == nullptr)
        return asked ? "is protected by a passphrase" : "is not a PEM private key";
    // Owned before the switch, so the return for another key type frees it too.
    std::shared_ptr<evp_pkey_st> owned(loaded, EVP_PKEY_free);
    switch (EVP_PKEY_get_base_id(loaded)) {
        case EVP_PKEY_RSA:
            key.algorithm = DkimKey::Algorithm::Rsa;
            break;
        case EVP_PKEY_ED25519:
            key.algorithm = DkimKey::Algorithm::Ed25519;
            break;
        default:
            return std::string("is a ") + OBJ_nid2sn(EVP_PKEY_get_base_id(loaded)) +
                   " key, not RSA or Ed25519";
    }
    key.key = std::move(owned);
    return "";
}

DkimKeyLoad LoadDkimKeys(const std::string& tableHostPath,
                         const std::function<DkimKeyPath(const std::string&)>& keyFilePath) {
    DkimKeyLoad load;
    std::string table, error;
    if (!ReadSmallFile(tableHostPath, kMaxTableFile, false, table, error)) {
        load.errors.push_back(error);
        return load;
    }
    size_t lineNumber = 0;
    size_t at = 0;
    while (at < table.size()) {
        size_t end = table.find('\n', at);
        if (end == std::string::npos) end = table.size();
        std::string_view line(table.data() + at, end - at);
        // For a last line without a newline this lands one past the size, which ends the loop.
        at = end + 1;
        // Counted before blank and comment lines are skipped, so errors carry the number an editor
        // shows.
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::vector<std::string_view> words = Words(line);
        if (words.empty() || words[0].front() == '#') continue;
        const std::string where = tableHostPath + ":" + std::to_string(lineNumber) + ": ";
        // A key file path with a blank in it splits into more words and is refused here.
        if (words.size() != 3) {
            load.errors.push_back(where + "expected \"domain selector keyfile\"");
            continue;
        }
        if (!IsDnsName(words[0])) {
            load.errors.push_back(where + "\"" + std::string(words[0]) + "\" is not a domain");
            continue;
        }
        if (!IsDnsName(words[1])) {
            load.errors.push_back(where + "\"" + std::string(words[1]) + "\" is not a selector");
            continue;
        }
        DkimKey key;
        key.domain = std::string(words[0]);
        key.selector = std::string(words[1]);
        key.keyFile = std::string(words[2]);
        const DkimKeyPath keyFileAt = keyFilePath(key.keyFile);
        const std::string& keyPath = keyFileAt.hostPath;
        // Lives for one row, so the key text is wiped on each continue as well.
        SecretText pem;
        if (!ReadSmallFile(keyPath, kMaxKeyFile, true, pem.text, error, keyFileAt.onDevice)) {
            load.errors.push_back(error);
            continue;
        }
        error = DkimKeyFromPem(pem.text, key);
        if (!error.empty()) {
            load.errors.push_back(keyPath + " " + error);
            continue;
        }
        if (key.algorithm == DkimKey::Algorithm::Rsa) {
            const int bits = EVP_PKEY_get_bits(key.key.get());
            if (bits < kMinRsaBits) {
                load.errors.push_back(keyPath + " is too weak: " + std::to_string(bits) +
                                      "-bit RSA");
                continue;
            }
        }
        load.keys.push_back(std::move(key));
    }
    return load;
}

// The pointers refer to elements of `keys` and hold only while that vector is unchanged. A domain
// with several selectors gets them all, in table order.
std::vector<const DkimKey*> KeysForDomain(const std::vector<DkimKey>& keys,
                                          const std::string& domain) {
    std::vector<const DkimKey*> found;
    if (domain.empty()) return found;
    for (const DkimKey& key : keys)
        if (EqualNoCase(key.domain, domain)) found.push_back(&key);
    return found;
}

std::string DkimPublicRecord(const DkimKey& key) {
    if (!key.key) return "";
    std::string bytes;
    if (key.algorithm == DkimKey::Algorithm::Ed25519) {
        size_t length = 0;
        if (EVP_PKEY_get_raw_public_key(key.key.get(), nullptr, &length) != 1) return "";
        bytes.resize(length);
        if (EVP_PKEY_get_raw_public_key(
                key.key.get(), reinterpret_cast<unsigned char*>(bytes.data()), &length) != 1)
            return "";
        bytes.resize(length);
        // Ed25519 publishes the bare key, 32 bytes or 44 base64 characters, while RSA below
        // publishes the DER structure around its key.
        return "v=DKIM1; k=ed25519; p=" + Base64String(bytes);
    }
    const int length = i2d_PUBKEY(key.key.get(), nullptr);
    if (length <= 0) return "";
    bytes.resize(static_cast<size_t>(length));
    // i2d_PUBKEY moves the pointer it is given past what it wrote, so it gets a separate one.
    unsigned char* out = reinterpret_cast<unsigned char*>(bytes.data());
    if (i2d_PUBKEY(key.key.get(), &out) != length) return "";
    return "v=DKIM1; k=rsa; p=" + Base64String(bytes);
}

std::string GenerateDkimKey(const std::string& hostPath, DkimKey::Algorithm algorithm) {
    ERR_clear_error();
    EVP_PKEY* made = algorithm == DkimKey::Algorithm::Rsa
                         ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                         : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (made == nullptr) {
        ERR_clear_error();
        return hostPath + ": the key could not be made";
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(made, EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr) != 1) {
        ERR_clear_error();
        return hostPath + ": the key could not be written";
    }
    char* pemData = nullptr;
    // pemData points into the BIO's own memory, so `bio` must live until the last write.
    const long pemLength = BIO_get_mem_data(bio.get(), &pemData);
    // O_EXCL refuses an existing path, so no key is overwritten and the unlink below concerns a
    // file this call created.
    const int fd = open(hostPath.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd == -1) return hostPath + ": " + std::strerror(errno);
    std::string error;
    // The umask can take bits from the mode given to open: 0400 would leave 0200. This sets
    // exactly 0600.
    if (fchmod(fd, 0600) != 0) error = hostPath + ": " + std::strerror(errno);
    size_t done = 0;
    // A write may take only part of the data, so `done` marks where the next one resumes.
    while (error.empty() && done < static_cast<size_t>(pemLength)) {
        const ssize_t n = write(fd, pemData + done, static_cast<size_t>(pemLength) - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = hostPath + ": " + std::strerror(errno);
        if (n > 0) done += static_cast<size_t>(n);
    }
    if (error.empty() && fsync(fd) != 0) error = hostPath + ": " + std::strerror(errno);
    // Closes after a failure too, but keeps the earlier error, which is the first cause.
    if (close(fd) != 0 && error.empty()) error = hostPath + ": " + std::strerror(errno);
    // A partial file left here would make O_EXCL refuse the next attempt.
    if (!error.empty()) unlink(hostPath.c_str());
    return error;
}
