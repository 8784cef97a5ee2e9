// TlsContext: the TLS settings one side of many connections shares: for the server, the
// certificate chain and private key it shows; for the remote-delivery client, whether and
// against which authorities it checks the servers it talks to. Made once, before the
// connections that use it, and only read afterwards: using it from several threads at
// once is then safe (a server that reloads its certificate makes a new one and lets the old
// go with its last user, see server_tls.h). Nothing outside server/tls sees OpenSSL.
#pragma once

#include <memory>
#include <string>

struct ssl_ctx_st;
struct ServerCertificateLoad;

class TlsContext {
  public:
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // The server's context: the PEM certificate chain at `certHostPath` and the PEM private
    // key at `keyHostPath` (host paths), which must belong together. Null on failure, and
    // `error` then names the file and the reason in words (see LoadServerCertificate).
    // TLS 1.2 and newer only; no renegotiation.
    static std::unique_ptr<TlsContext> ForServer(const std::string& certHostPath,
                                                 const std::string& keyHostPath,
                                                 std::string& error);

    // A client's context. With `verifyPeer` a server must show a certificate that chains to
    // the authorities in the PEM file `caHostPath` (empty: the system's trust store) and
    // names the host it was asked for; without it any certificate is taken (opportunistic
    // encryption). Null, with `error` set, when the authorities cannot be loaded.
    static std::unique_ptr<TlsContext> ForClient(bool verifyPeer, const std::string& caHostPath,
                                                 std::string& error);

    bool VerifiesPeer() const { return verifyPeer_; }
    // For the streams of server/tls only.
    ssl_ctx_st* Native() const { return context_; }

  private:
    friend ServerCertificateLoad LoadServerCertificate(const std::string& certHostPath,
                                                       const std::string& keyHostPath);
    TlsContext(ssl_ctx_st* context, bool verifyPeer);

    ssl_ctx_st* context_;
    bool verifyPeer_;
};

// What loading a server's certificate chain and key gave: the context, or why not.
struct ServerCertificateLoad {
    // Null on failure.
    std::unique_ptr<TlsContext> context;
    // On failure the file and the reason in words: "/etc/x/cert.pem: No such file or
    // directory", "...: Permission denied", "...: not a PEM certificate", "...key.pem: not a
    // PEM private key", "...key.pem: key does not match certificate", "...cert.pem:
    // certificate expired on 2026-01-02", "...: certificate not valid before 2027-03-04".
    std::string error;
    // Of the server's certificate (the first in the chain file), when it was read:
    // its subject ("CN=mail.example.org") and the last day it is valid ("2026-01-02", UTC).
    std::string subject;
    std::string notAfter;
};

// Reads the two files (host paths; each read whole, at most 1 MB, regular files only) and
// checks them: a PEM certificate chain whose first certificate is valid today, and an
// unencrypted PEM private key that belongs to it. Only reads; safe on any thread.
ServerCertificateLoad LoadServerCertificate(const std::string& certHostPath,
                                            const std::string& keyHostPath);

// The reasons OpenSSL has queued for the current thread in words, joined by "; " (the queue
// is emptied), or `fallback` when there are none: a failed system call as its errno text
// ("No such file or directory"), other reasons as OpenSSL words them. For server/tls only.
std::string TakeTlsErrors(const char* fallback);
