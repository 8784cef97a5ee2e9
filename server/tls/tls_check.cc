/*
 * Tests a certificate file and a key file and collects the problems as texts instead of stopping
 * at the first. Each file is opened and parsed independently; the date tests need a parsed
 * certificate, the match test needs both, and an empty result means no test failed.
 */
#include "server/tls/tls_check.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace {

FILE* OpenForReading(const std::string& path, std::string& why) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        why = std::strerror(errno);
        return nullptr;
    }
    // A folder opens, but reading it fails: say so in the words of the system.
    if (std::fgetc(f) == EOF && std::ferror(f)) {
        // Read before fclose, which may change errno.
        why = std::strerror(errno);
        std::fclose(f);
        return nullptr;
    }
    // Puts back the byte of the test read, so the parser sees the whole BEGIN line. An empty file
    // gets here too and is then reported as holding no PEM data.
    std::rewind(f);
    return f;
}

}  // namespace

std::vector<std::string> TlsFilesProblems(const std::string& certHostPath,
                                          const std::string& keyHostPath) {
    std::vector<std::string> problems;
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    std::string why;

    if (FILE* f = OpenForReading(certHostPath, why)) {
        // Reads the first certificate in the file only, so in a chain file the later ones are not
        // tested.
        cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        if (cert == nullptr)
            problems.push_back("TLSCERTFILE " + certHostPath + " holds no PEM certificate");
    } else {
        problems.push_back("TLSCERTFILE " + certHostPath + " cannot be read: " + why);
    }
    if (FILE* f = OpenForReading(keyHostPath, why)) {
        key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        if (key == nullptr)
            problems.push_back("TLSKEYFILE " + keyHostPath + " holds no PEM private key");
    } else {
        problems.push_back("TLSKEYFILE " + keyHostPath + " cannot be read: " + why);
    }

    if (cert != nullptr) {
        if (X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0) {
            problems.push_back("TLSCERTFILE " + certHostPath + ": the certificate has expired");
        }
        if (X509_cmp_current_time(X509_get0_notBefore(cert)) > 0) {
            problems.push_back("TLSCERTFILE " + certHostPath +
                               ": the certificate is not valid yet");
        }
    }
    if (cert != nullptr && key != nullptr && X509_check_private_key(cert, key) != 1) {
        problems.push_back("TLSKEYFILE " + keyHostPath + " is not the key of the certificate in " +
                           certHostPath);
    }
    EVP_PKEY_free(key);
    X509_free(cert);
    // Failed parses leave entries in this thread's OpenSSL error queue, where a later TLS call
    // could take them for its own.
    ERR_clear_error();
    return problems;
}
