#include "server/tls/tls_context.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A certificate chain or key file is a few KB; anything near this is not one.
constexpr off_t kMaxPemFile = 1024 * 1024;

SSL_CTX* NewContext(const SSL_METHOD* method) {
    SSL_CTX* context = SSL_CTX_new(method);
    if (context == nullptr) return nullptr;
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // Send writes the caller's buffer in pieces when the socket is full, and may be asked
    // again with the rest from another position.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return context;
}

// One queued OpenSSL error in words.
std::string ReasonText(unsigned long code) {
    if (ERR_SYSTEM_ERROR(code)) return std::strerror(ERR_GET_REASON(code));
    const int library = ERR_GET_LIB(code);
    const int reason = ERR_GET_REASON(code);
    if (library == ERR_LIB_PEM && reason == PEM_R_NO_START_LINE) return "not a PEM file";
    if (reason == X509_R_KEY_VALUES_MISMATCH && library == ERR_LIB_X509)
        return "key does not match certificate";
    if (library == ERR_LIB_PEM && reason == PEM_R_BAD_PASSWORD_READ)
        return "the private key is protected by a passphrase";
    if (const char* text = ERR_reason_error_string(code)) return text;
    char fallback[32];
    std::snprintf(fallback, sizeof fallback, "error %lx", code);
    return fallback;
}

// The whole of the file at `path` in `data`, or false with `error` in words. Regular files
// only: a FIFO or device would block or never end.
bool ReadPemFile(const std::string& path, std::string& data, std::string& error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd == -1) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    bool ok = fstat(fd, &info) == 0;
    if (!ok) {
        error = path + ": " + std::strerror(errno);
    } else if (S_ISDIR(info.st_mode)) {
        error = path + ": " + std::strerror(EISDIR);
        ok = false;
    } else if (!S_ISREG(info.st_mode)) {
        error = path + ": not a regular file";
        ok = false;
    } else if (info.st_size > kMaxPemFile) {
        error = path + ": too large for a PEM file";
        ok = false;
    }
    if (ok) {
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
            if (n == 0) break;  // shrank meanwhile
            got += static_cast<size_t>(n);
        }
        data.resize(got);
    }
    close(fd);
    return ok;
}

// Wipes what a key file held before the memory goes.
struct SecretText {
    std::string text;
    ~SecretText() {
        if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
    }
};

// A key with a passphrase is refused: the server has nobody to ask (OpenSSL's default
// would prompt on the terminal).
int RefusePassphrase(char*, int, int, void* asked) {
    *static_cast<bool*>(asked) = true;
    return -1;
}

// True when `pem` has a "-----BEGIN ... PRIVATE KEY-----" line (OpenSSL's decoders say only
// "unsupported" for a file without one).
bool HasPrivateKeyBlock(const std::string& pem) {
    for (size_t at = pem.find("-----BEGIN "); at != std::string::npos;
         at = pem.find("-----BEGIN ", at + 1)) {
        const size_t end = pem.find("-----", at + 11);
        if (end == std::string::npos) return false;
        const std::string label = pem.substr(at + 11, end - at - 11);
        if (label.size() >= 11 && label.compare(label.size() - 11, 11, "PRIVATE KEY") == 0)
            return true;
    }
    return false;
}

std::string DayText(const ASN1_TIME* time) {
    struct tm parts {};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return "an unreadable date";
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

std::string SubjectText(X509* certificate) {
    BIO* out = BIO_new(BIO_s_mem());
    if (out == nullptr) return std::string();
    X509_NAME_print_ex(out, X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    std::string text(data != nullptr ? data : "", length > 0 ? static_cast<size_t>(length) : 0);
    BIO_free(out);
    return text;
}

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Deleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// Puts the chain of `pem` into `context`: the first certificate is the server's, the rest
// its intermediates (as SSL_CTX_use_certificate_chain_file does, but from memory).
// Returns the server's certificate (held by the context), or null with `why` in words.
X509* UseChain(SSL_CTX* context, const std::string& pem, std::string& why) {
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        why = "no memory";
        return nullptr;
    }
    bool asked = false;
    std::unique_ptr<X509, X509Deleter> leaf(
        PEM_read_bio_X509_AUX(bio.get(), nullptr, RefusePassphrase, &asked));
    if (!leaf) {
        const unsigned long code = ERR_peek_last_error();
        why = ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE
                  ? "not a PEM certificate"
                  : "broken certificate (" + TakeTlsErrors("unreadable") + ")";
        ERR_clear_error();
        return nullptr;
    }
    if (SSL_CTX_use_certificate(context, leaf.get()) != 1) {
        why = TakeTlsErrors("certificate not usable");
        return nullptr;
    }
    SSL_CTX_clear_chain_certs(context);
    while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, RefusePassphrase, &asked)) {
        if (SSL_CTX_add0_chain_cert(context, next) != 1) {
            X509_free(next);
            why = TakeTlsErrors("chain certificate not usable");
            return nullptr;
        }
    }
    // The loop ends at the end of the text ("no start line"); anything else is a broken one.
    const unsigned long code = ERR_peek_last_error();
    if (code != 0 &&
        !(ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE)) {
        why = "broken certificate after the first (" + TakeTlsErrors("unreadable") + ")";
        return nullptr;
    }
    ERR_clear_error();
    return SSL_CTX_get0_certificate(context);  // held by the context, as `leaf` goes
}

}  // namespace

std::string TakeTlsErrors(const char* fallback) {
    std::string text;
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
        const std::string reason = ReasonText(code);
        if (text.find(reason) != std::string::npos) continue;
        if (!text.empty()) text += "; ";
        text += reason;
    }
    return text.empty() ? std::string(fallback) : text;
}

TlsContext::TlsContext(ssl_ctx_st* context, bool verifyPeer)
    : context_(context), verifyPeer_(verifyPeer) {}

TlsContext::~TlsContext() { SSL_CTX_free(context_); }

ServerCertificateLoad LoadServerCertificate(const std::string& certHostPath,
                                            const std::string& keyHostPath) {
    ServerCertificateLoad result;
    ERR_clear_error();
    std::string chain;
    SecretText key;
    if (!ReadPemFile(certHostPath, chain, result.error) ||
        !ReadPemFile(keyHostPath, key.text, result.error)) {
        return result;
    }
    SSL_CTX* context = NewContext(TLS_server_method());
    if (context == nullptr) {
        result.error = TakeTlsErrors("no memory for a TLS context");
        return result;
    }
    std::unique_ptr<TlsContext> made(new TlsContext(context, false));
    std::string why;
    X509* leaf = UseChain(context, chain, why);
    if (leaf == nullptr) {
        result.error = certHostPath + ": " + why;
        return result;
    }
    result.subject = SubjectText(leaf);
    result.notAfter = DayText(X509_get0_notAfter(leaf));
    if (X509_cmp_current_time(X509_get0_notAfter(leaf)) <= 0) {
        result.error = certHostPath + ": certificate expired on " + result.notAfter;
        return result;
    }
    if (X509_cmp_current_time(X509_get0_notBefore(leaf)) >= 0) {
        result.error =
            certHostPath + ": certificate not valid before " + DayText(X509_get0_notBefore(leaf));
        return result;
    }

    std::unique_ptr<BIO, BioDeleter> keyBio(
        BIO_new_mem_buf(key.text.data(), static_cast<int>(key.text.size())));
    bool asked = false;
    std::unique_ptr<EVP_PKEY, KeyDeleter> privateKey(
        keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, RefusePassphrase, &asked)
               : nullptr);
    if (!privateKey) {
        const unsigned long code = ERR_peek_last_error();
        if (asked) {
            why = "the private key is protected by a passphrase";
        } else if (!HasPrivateKeyBlock(key.text) || (ERR_GET_LIB(code) == ERR_LIB_PEM &&
                                                     ERR_GET_REASON(code) == PEM_R_NO_START_LINE)) {
            why = "not a PEM private key";
        } else {
            why = "broken private key (" + TakeTlsErrors("unreadable") + ")";
        }
        ERR_clear_error();
        result.error = keyHostPath + ": " + why;
        return result;
    }
    if (X509_check_private_key(leaf, privateKey.get()) != 1) {
        ERR_clear_error();
        result.error = keyHostPath + ": key does not match certificate";
        return result;
    }
    if (SSL_CTX_use_PrivateKey(context, privateKey.get()) != 1 ||
        SSL_CTX_check_private_key(context) != 1) {
        result.error = keyHostPath + ": " + TakeTlsErrors("key not usable");
        return result;
    }
    static const unsigned char kSessionContext[] = "brevlin";
    SSL_CTX_set_session_id_context(context, kSessionContext, sizeof kSessionContext - 1);
    result.context = std::move(made);
    return result;
}

std::unique_ptr<TlsContext> TlsContext::ForServer(const std::string& certHostPath,
                                                  const std::string& keyHostPath,
                                                  std::string& error) {
    ServerCertificateLoad load = LoadServerCertificate(certHostPath, keyHostPath);
    if (!load.context) error = load.error;
    return std::move(load.context);
}

std::unique_ptr<TlsContext> TlsContext::ForClient(bool verifyPeer, const std::string& caHostPath,
                                                  std::string& error) {
    ERR_clear_error();
    SSL_CTX* context = NewContext(TLS_client_method());
    if (context == nullptr) {
        error = TakeTlsErrors("no memory for a TLS context");
        return nullptr;
    }
    std::unique_ptr<TlsContext> made(new TlsContext(context, verifyPeer));
    if (!verifyPeer) {
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
        return made;
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // Read once first, so that a missing or unreadable file is named in words.
    std::string unused;
    if (!caHostPath.empty() && !ReadPemFile(caHostPath, unused, error)) return nullptr;
    const int loaded = caHostPath.empty()
                           ? SSL_CTX_set_default_verify_paths(context)
                           : SSL_CTX_load_verify_locations(context, caHostPath.c_str(), nullptr);
    if (loaded != 1) {
        error = (caHostPath.empty() ? std::string("system trust store") : caHostPath) + ": " +
                TakeTlsErrors("no certificate authorities");
        return nullptr;
    }
    return made;
}
