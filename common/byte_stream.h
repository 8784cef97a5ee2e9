// ByteStream: the bytes of one connection, read and written with the bounded waits of the
// connection's SocketBase. The plain form is the socket itself (SocketStream); a TLS layer
// over the same descriptor is the other, so a conversation reads and writes the same way
// before and after its connection is upgraded. An object belongs to the thread that uses
// the connection.
#pragma once

#include "common/socket_base.h"

class ByteStream {
  public:
    virtual ~ByteStream() = default;

    // Receives at most `size` bytes: the count received; 0 when nothing arrived within the
    // socket's time-out (the connection stays usable); -1 on error or when the peer closed.
    virtual int Receive(char* buffer, int size) = 0;

    // Sends `length` bytes: the length when all went out; 0 for nothing to send; the count
    // sent so far when the system refuses the rest; -1 when a wait for room timed out or
    // failed (also after part of the data has gone out) or the connection is broken.
    virtual int Send(const char* data, int length) = 0;

    // The TLS protocol version in force ("TLSv1.3"), or null for a plain stream.
    virtual const char* Protocol() const { return nullptr; }
};

// The plain stream: the socket's own Receive and Send. The socket must outlive it.
class SocketStream final : public ByteStream {
  public:
    explicit SocketStream(SocketBase& socket) : socket_(socket) {}

    int Receive(char* buffer, int size) override { return socket_.Receive(buffer, size, 0); }
    int Send(const char* data, int length) override {
        return length > 0 ? socket_.Send(data, length, 0) : 0;
    }

  private:
    SocketBase& socket_;
};
