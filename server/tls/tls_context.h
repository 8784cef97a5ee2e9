// TlsContext: the TLS settings one side of many connections shares: for the server, the
// certificate chain and private key it shows; for the remote-delivery client, whether and
// against which authorities it checks the servers it talks to. Made once, before the
// connections that use it, and only read afterwards: using it from several threads at
// once is then safe. Nothing outside server/tls sees OpenSSL.
#pragma once

#include <memory>
#include <string>

struct ssl_ctx_st;

class TlsContext {
  public:
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // The server's context: the PEM certificate chain at `certHostPath` and the PEM private
    // key at `keyHostPath` (host paths), which must belong together. Null on failure, and
    // `error` then names the file and the reason ("...key.pem: unsupported"). TLS 1.2 and
    // newer only; no renegotiation.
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
    TlsContext(ssl_ctx_st* context, bool verifyPeer);

    ssl_ctx_st* context_;
    bool verifyPeer_;
};

// The reasons OpenSSL has queued for the current thread, joined by "; " (the queue is
// emptied), or `fallback` when there are none. For server/tls only.
std::string TakeTlsErrors(const char* fallback);
