// TlsStream: a TLS connection over the descriptor of a connected SocketBase, as a ByteStream.
// The socket stays the owner of the descriptor and of the time-out: every wait of Receive and
// Send polls the descriptor within the socket's time-out at the moment of the call, so the
// line reader's 1-second rounds and the sessions' stop flags work as on a plain connection.
// The socket must outlive the stream; drop the stream before closing the socket. Only on the
// thread that owns the socket.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "common/byte_stream.h"
#include "common/socket_base.h"

#include "server/tls/tls_context.h"

struct ssl_st;

// How long a handshake may take: `seconds` in all, looked at in 1-second rounds, and given
// up at once when `stop` (may be null) becomes non-zero.
struct HandshakeLimit {
    int seconds = 30;
    const std::atomic<int>* stop = nullptr;
};

class TlsStream final : public ByteStream {
  public:
    // Sends the closing alert once, without waiting for room or for the peer's answer
    // (not after a broken connection), and frees the TLS state.
    ~TlsStream() override;
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // ByteStream, with the socket's waits. A closing alert from the peer, a broken record or
    // a lost connection is -1 from then on.
    int Receive(char* buffer, int size) override;
    int Send(const char* data, int length) override;
    // "TLSv1.2", "TLSv1.3".
    const char* Protocol() const override;
    // The cipher suite agreed on ("TLS_AES_256_GCM_SHA384").
    const char* Cipher() const;

    // The server side of the handshake on `socket`'s connection, with the certificate of
    // `context`. Null on failure (time-out, stop, a client that does not speak TLS or whose
    // handshake fails), with `error` saying why; the socket is then unusable for the
    // conversation and should be closed.
    static std::unique_ptr<TlsStream> Accept(SocketBase& socket, const TlsContext& context,
                                             const HandshakeLimit& limit, std::string& error);

    // The client side: connects to the server `peerName` (a host name or a dotted address:
    // sent as the server name and, when `context` verifies peers, the name the certificate
    // must carry). Null on failure, with `error` saying why (an untrusted certificate
    // included).
    static std::unique_ptr<TlsStream> Connect(SocketBase& socket, const TlsContext& context,
                                              const std::string& peerName,
                                              const HandshakeLimit& limit, std::string& error);

  private:
    TlsStream(SocketBase& socket, ssl_st* session);
    // Waits for what the TLS engine asked for after `result` within `milliseconds`: 1 to try
    // again, 0 when the time ran out, -1 when the connection is broken (marked so).
    int WaitAfter(int result, int milliseconds);
    static std::unique_ptr<TlsStream> Handshake(SocketBase& socket, ssl_st* session, bool server,
                                                const HandshakeLimit& limit, std::string& error);

    SocketBase& socket_;
    ssl_st* session_;
    bool broken_ = false;
};
