#include "server/tls/tls_context.h"

#include <cstdio>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace {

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

}  // namespace

std::string TakeTlsErrors(const char* fallback) {
    std::string text;
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
        const char* reason = ERR_reason_error_string(code);
        char fallbackText[32];
        if (reason == nullptr) {
            snprintf(fallbackText, sizeof fallbackText, "error %lx", code);
            reason = fallbackText;
        }
        if (text.find(reason) != std::string::npos) continue;
        if (!text.empty()) text += "; ";
        text += reason;
    }
    return text.empty() ? std::string(fallback) : text;
}

TlsContext::TlsContext(ssl_ctx_st* context, bool verifyPeer)
    : context_(context), verifyPeer_(verifyPeer) {}

TlsContext::~TlsContext() { SSL_CTX_free(context_); }

std::unique_ptr<TlsContext> TlsContext::ForServer(const std::string& certHostPath,
                                                  const std::string& keyHostPath,
                                                  std::string& error) {
    ERR_clear_error();
    SSL_CTX* context = NewContext(TLS_server_method());
    if (context == nullptr) {
        error = TakeTlsErrors("no memory for a TLS context");
        return nullptr;
    }
    std::unique_ptr<TlsContext> made(new TlsContext(context, false));
    if (SSL_CTX_use_certificate_chain_file(context, certHostPath.c_str()) != 1) {
        error = certHostPath + ": " + TakeTlsErrors("no certificate");
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(context, keyHostPath.c_str(), SSL_FILETYPE_PEM) != 1) {
        error = keyHostPath + ": " + TakeTlsErrors("no private key");
        return nullptr;
    }
    if (SSL_CTX_check_private_key(context) != 1) {
        error = keyHostPath + ": " + TakeTlsErrors("the key does not belong to the certificate");
        return nullptr;
    }
    static const unsigned char kSessionContext[] = "brevlin";
    SSL_CTX_set_session_id_context(context, kSessionContext, sizeof kSessionContext - 1);
    return made;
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
