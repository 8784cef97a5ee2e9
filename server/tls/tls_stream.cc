#include "server/tls/tls_stream.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

using Clock = std::chrono::steady_clock;

// The engine's descriptor I/O: OpenSSL's own socket layer writes with write(), which raises
// SIGPIPE on a connection the peer has dropped; send() with MSG_NOSIGNAL does not.
int DescriptorOf(BIO* bio) {
    return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
}

int BioWrite(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    const ssize_t n = send(DescriptorOf(bio), data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_write(bio);
        return -1;
    }
    return n < 0 ? -1 : static_cast<int>(n);
}

int BioRead(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    const ssize_t n = recv(DescriptorOf(bio), data, static_cast<size_t>(length), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_read(bio);
        return -1;
    }
    return n < 0 ? -1 : static_cast<int>(n);
}

long BioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* DescriptorMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* made =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "brevlin descriptor");
        if (made != nullptr) {
            BIO_meth_set_write(made, BioWrite);
            BIO_meth_set_read(made, BioRead);
            BIO_meth_set_ctrl(made, BioControl);
            BIO_meth_set_create(made, BioCreate);
        }
        return made;
    }();
    return method;
}

// A new TLS session over `descriptor`, or null.
SSL* NewSession(const TlsContext& context, int descriptor) {
    const BIO_METHOD* method = DescriptorMethod();
    if (method == nullptr || descriptor < 0) return nullptr;
    SSL* session = SSL_new(context.Native());
    if (session == nullptr) return nullptr;
    BIO* bio = BIO_new(method);
    if (bio == nullptr) {
        SSL_free(session);
        return nullptr;
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(descriptor)));
    SSL_set_bio(session, bio, bio);
    return session;
}

int SocketTimeoutMs(const SocketBase& socket) {
    return socket.TimeoutSeconds() * 1000 + (socket.TimeoutMicroseconds() + 999) / 1000;
}

int MillisecondsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left > 0x7FFFFFFF ? 0x7FFFFFFF : left);
}

}  // namespace

TlsStream::TlsStream(SocketBase& socket, ssl_st* session) : socket_(socket), session_(session) {}

TlsStream::~TlsStream() {
    if (!broken_ && socket_.Handle() >= 0) {
        ERR_clear_error();
        SSL_shutdown(session_);
    }
    SSL_free(session_);
    ERR_clear_error();
}

int TlsStream::WaitAfter(int result, int milliseconds) {
    short events;
    switch (SSL_get_error(session_, result)) {
        case SSL_ERROR_WANT_READ:
            events = POLLIN;
            break;
        case SSL_ERROR_WANT_WRITE:
            events = POLLOUT;
            break;
        default:
            // A closing alert, a broken record, a lost connection: nothing more can pass.
            broken_ = true;
            return -1;
    }
    pollfd entry{};
    entry.fd = socket_.Handle();
    entry.events = events;
    int ready;
    do {
        ready = poll(&entry, 1, milliseconds);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        broken_ = true;
        return -1;
    }
    return ready == 0 ? 0 : 1;
}

int TlsStream::Receive(char* buffer, int size) {
    if (broken_ || socket_.Handle() < 0 || buffer == nullptr || size < 0) return -1;
    if (size == 0) return 0;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(SocketTimeoutMs(socket_));
    for (;;) {
        ERR_clear_error();
        size_t got = 0;
        const int result = SSL_read_ex(session_, buffer, static_cast<size_t>(size), &got);
        if (result == 1) return static_cast<int>(got);
        // Records without application data (a session ticket) ask to read again.
        const int waited = WaitAfter(result, MillisecondsLeft(deadline));
        if (waited <= 0) return waited;
    }
}

int TlsStream::Send(const char* data, int length) {
    if (broken_ || socket_.Handle() < 0) return -1;
    if (data == nullptr || length <= 0) return 0;
    int sent = 0;
    while (sent < length) {
        ERR_clear_error();
        size_t written = 0;
        const int result =
            SSL_write_ex(session_, data + sent, static_cast<size_t>(length - sent), &written);
        if (result == 1) {
            sent += static_cast<int>(written);
            continue;
        }
        // Each wait for room is bounded by the time-out, as on the plain socket.
        const int waited = WaitAfter(result, SocketTimeoutMs(socket_));
        if (waited == 0) return -1;
        if (waited < 0) return sent > 0 ? sent : -1;
    }
    return sent;
}

const char* TlsStream::Protocol() const { return SSL_get_version(session_); }

const char* TlsStream::Cipher() const { return SSL_get_cipher_name(session_); }

std::unique_ptr<TlsStream> TlsStream::Handshake(SocketBase& socket, ssl_st* session, bool server,
                                                const HandshakeLimit& limit, std::string& error) {
    std::unique_ptr<TlsStream> stream(new TlsStream(socket, session));
    const Clock::time_point deadline =
        Clock::now() + std::chrono::seconds(limit.seconds < 0 ? 0 : limit.seconds);
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int result = server ? SSL_accept(session) : SSL_connect(session);
        if (result == 1) return stream;
        const int kind = SSL_get_error(session, result);
        if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) {
            const long verify = SSL_get_verify_result(session);
            if (!server && verify != X509_V_OK) {
                error = std::string("certificate not trusted: ") +
                        X509_verify_cert_error_string(verify);
            } else if (kind == SSL_ERROR_SYSCALL || kind == SSL_ERROR_ZERO_RETURN) {
                error = errno != 0 ? std::string("connection lost: ") + strerror(errno)
                                   : std::string("connection closed during the handshake");
            } else {
                error = TakeTlsErrors("handshake failed");
            }
            ERR_clear_error();
            stream->broken_ = true;
            return nullptr;
        }
        for (;;) {
            if (limit.stop != nullptr && limit.stop->load() != 0) {
                error = "stop requested during the handshake";
                stream->broken_ = true;
                return nullptr;
            }
            const int left = MillisecondsLeft(deadline);
            if (left == 0) {
                error = "handshake timed out";
                stream->broken_ = true;
                return nullptr;
            }
            const int waited = stream->WaitAfter(result, left < 1000 ? left : 1000);
            if (waited < 0) {
                error = "connection lost during the handshake";
                return nullptr;
            }
            if (waited > 0) break;
        }
    }
}

std::unique_ptr<TlsStream> TlsStream::Accept(SocketBase& socket, const TlsContext& context,
                                             const HandshakeLimit& limit, std::string& error) {
    SSL* session = NewSession(context, socket.Handle());
    if (session == nullptr) {
        error = TakeTlsErrors("no TLS session could be made");
        return nullptr;
    }
    return Handshake(socket, session, true, limit, error);
}

std::unique_ptr<TlsStream> TlsStream::Connect(SocketBase& socket, const TlsContext& context,
                                              const std::string& peerName,
                                              const HandshakeLimit& limit, std::string& error) {
    SSL* session = NewSession(context, socket.Handle());
    if (session == nullptr) {
        error = TakeTlsErrors("no TLS session could be made");
        return nullptr;
    }
    in_addr ipv4{};
    in6_addr ipv6{};
    const bool isAddress = inet_pton(AF_INET, peerName.c_str(), &ipv4) == 1 ||
                           inet_pton(AF_INET6, peerName.c_str(), &ipv6) == 1;
    // Server names are for host names only; an address is checked as an address.
    if (!isAddress && !peerName.empty()) SSL_set_tlsext_host_name(session, peerName.c_str());
    if (context.VerifiesPeer()) {
        X509_VERIFY_PARAM* check = SSL_get0_param(session);
        const int named = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(check, peerName.c_str())
                                    : X509_VERIFY_PARAM_set1_host(check, peerName.c_str(), 0);
        if (named != 1 || peerName.empty()) {
            SSL_free(session);
            error = "no name to check the certificate against";
            return nullptr;
        }
    }
    return Handshake(socket, session, false, limit, error);
}
