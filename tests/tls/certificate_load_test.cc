// The server's certificate loader: what an admin reads when a TLS file is wrong (the file
// and the reason in words, never an OpenSSL code), and where a TLS file setting is read from.
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/device_root.h"

#include "common/key_value_table.h"

#include "server/tls/server_tls.h"
#include "server/tls/tls_context.h"

namespace {

namespace fs = std::filesystem;

std::string Day(time_t when) {
    char text[16];
    struct tm parts {};
    gmtime_r(&when, &parts);
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

// A folder of PEM files made with OpenSSL's API, so that validity dates in the past and the
// future need no CA tooling.
class Files {
  public:
    Files() {
        char pattern[] = "/tmp/brevlin-certload-XXXXXX";
        folder_ = mkdtemp(pattern);
    }
    ~Files() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    std::string Path(const std::string& name) const { return (folder_ / name).string(); }

    // A self-signed certificate for CN=`name` valid from `from` to `until` (time_t), in
    // `cert`, with its key in `key` (encrypted with a passphrase when `passphrase` is set).
    void MakeCertificate(const std::string& cert, const std::string& key, time_t from, time_t until,
                         const char* passphrase = nullptr) {
        EVP_PKEY* pkey = EVP_EC_gen("prime256v1");
        ASSERT_NE(pkey, nullptr);
        X509* x509 = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(x509), 7);
        X509_time_adj(X509_getm_notBefore(x509), 0, &from);
        X509_time_adj(X509_getm_notAfter(x509), 0, &until);
        X509_set_pubkey(x509, pkey);
        X509_NAME* name = X509_get_subject_name(x509);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("mail.example.org"), -1,
                                   -1, 0);
        X509_set_issuer_name(x509, name);
        ASSERT_GT(X509_sign(x509, pkey, EVP_sha256()), 0);
        FILE* out = std::fopen(Path(cert).c_str(), "w");
        PEM_write_X509(out, x509);
        std::fclose(out);
        out = std::fopen(Path(key).c_str(), "w");
        if (passphrase != nullptr) {
            PEM_write_PrivateKey(out, pkey, EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                 const_cast<char*>(passphrase));
        } else {
            PEM_write_PrivateKey(out, pkey, nullptr, nullptr, 0, nullptr, nullptr);
        }
        std::fclose(out);
        X509_free(x509);
        EVP_PKEY_free(pkey);
    }
    void Write(const std::string& name, const std::string& text) {
        std::ofstream(Path(name)) << text;
    }

  private:
    fs::path folder_;
};

TEST(LoadServerCertificate, NamesTheFileAndTheReasonInWords) {
    Files files;
    const time_t now = std::time(nullptr);
    const time_t day = 24 * 3600;
    files.MakeCertificate("cert.pem", "key.pem", now - day, now + 90 * day);
    files.MakeCertificate("other.pem", "other-key.pem", now - day, now + 90 * day);
    files.MakeCertificate("expired.pem", "expired-key.pem", now - 90 * day, now - 2 * day);
    files.MakeCertificate("future.pem", "future-key.pem", now + 3 * day, now + 90 * day);
    files.MakeCertificate("locked.pem", "locked-key.pem", now - day, now + 90 * day, "secret");
    files.Write("text.pem", "just some text\n");
    files.Write("broken.pem", "-----BEGIN PRIVATE KEY-----\nbroken\n-----END PRIVATE KEY-----\n");
    files.Write("unreadable.pem", "");
    chmod(files.Path("unreadable.pem").c_str(), 0);
    fs::create_directory(files.Path("folder"));

    struct Case {
        const char* name;
        const char* cert;
        const char* key;
        const char* named;  // the file the error names
        std::string reason;
    } cases[] = {
        {"missing certificate", "absent.pem", "key.pem", "absent.pem", "No such file or directory"},
        {"missing key", "cert.pem", "absent.pem", "absent.pem", "No such file or directory"},
        {"unreadable", "unreadable.pem", "key.pem", "unreadable.pem", "Permission denied"},
        {"a folder", "folder", "key.pem", "folder", "Is a directory"},
        {"certificate not PEM", "text.pem", "key.pem", "text.pem", "not a PEM certificate"},
        {"certificate file holds a key", "key.pem", "key.pem", "key.pem", "not a PEM certificate"},
        {"key not PEM", "cert.pem", "text.pem", "text.pem", "not a PEM private key"},
        {"key file holds the certificate", "cert.pem", "cert.pem", "cert.pem",
         "not a PEM private key"},
        {"key mismatch", "cert.pem", "other-key.pem", "other-key.pem",
         "key does not match certificate"},
        {"expired", "expired.pem", "expired-key.pem", "expired.pem",
         "certificate expired on " + Day(now - 2 * day)},
        {"not yet valid", "future.pem", "future-key.pem", "future.pem",
         "certificate not valid before " + Day(now + 3 * day)},
        {"key with a passphrase", "locked.pem", "locked-key.pem", "locked-key.pem",
         "the private key is protected by a passphrase"},
    };
    for (const Case& c : cases) {
        if (std::string(c.name) == "unreadable" && geteuid() == 0) continue;  // root reads all
        const ServerCertificateLoad load =
            LoadServerCertificate(files.Path(c.cert), files.Path(c.key));
        EXPECT_FALSE(load.context) << c.name;
        EXPECT_EQ(load.error, files.Path(c.named) + ": " + c.reason) << c.name;
    }
    // A key that is PEM but broken says so, with OpenSSL's words, never its code.
    const ServerCertificateLoad broken =
        LoadServerCertificate(files.Path("cert.pem"), files.Path("broken.pem"));
    EXPECT_EQ(broken.error.rfind(files.Path("broken.pem") + ": broken private key (", 0), 0u)
        << broken.error;
    EXPECT_EQ(broken.error.find("error "), std::string::npos) << broken.error;

    const ServerCertificateLoad good =
        LoadServerCertificate(files.Path("cert.pem"), files.Path("key.pem"));
    ASSERT_TRUE(good.context) << good.error;
    EXPECT_EQ(good.error, "");
    EXPECT_EQ(good.subject, "CN=mail.example.org");
    EXPECT_EQ(good.notAfter, Day(now + 90 * day));

    // The relay's authorities: the same words for a file that is not there.
    std::string error;
    EXPECT_FALSE(TlsContext::ForClient(true, files.Path("absent-ca.pem"), error));
    EXPECT_EQ(error, files.Path("absent-ca.pem") + ": No such file or directory");
}

// TLSCERTFILE, TLSKEYFILE and RELAYCAFILE: a value starting with "/" that exists on the host
// is that file; everything else is a path on the device, as before.
TEST(TlsFileHostPath, HostFileOrDevicePath) {
    Files files;
    const std::string root = files.Path("root");
    fs::create_directories(root + "/tolvane");
    files.Write("root/tolvane/cert.pem", "x");
    files.Write("host.pem", "x");
    const std::string saved = platform::DeviceRoot();
    ASSERT_TRUE(platform::SetDeviceRoot(root));
    struct Case {
        std::string value;
        std::string hostPath;
    } cases[] = {
        {files.Path("host.pem"), files.Path("host.pem")},  // outside the root
        {"\\tolvane\\cert.pem", root + "/tolvane/cert.pem"},
        {"cert.pem", root + "/tolvane/cert.pem"},                 // the program folder
        {"/tolvane/cert.pem", root + "/tolvane/cert.pem"},        // no such host file
        {"/tolvane/absent.pem", "/tolvane/absent.pem"},           // named as written
        {"\\tolvane\\absent.pem", root + "/tolvane/absent.pem"},  // device form
        {"\\etc" + files.Path("host.pem"), root + "/etc" + files.Path("host.pem")},
    };
    for (const Case& c : cases) {
        std::string hostPath;
        EXPECT_TRUE(TlsFileHostPath(c.value.c_str(), hostPath)) << c.value;
        EXPECT_EQ(hostPath, c.hostPath) << c.value;
    }
    std::string hostPath;
    EXPECT_FALSE(TlsFileHostPath("", hostPath));
    EXPECT_FALSE(TlsFileHostPath("\\tolvane\\..\\..\\etc\\passwd", hostPath));
    if (!saved.empty()) platform::SetDeviceRoot(saved);
}

}  // namespace
