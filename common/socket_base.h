// SocketBase: a BSD socket whose every wait is bounded by the object's own time-out.
// Listening and accepted sockets may be IPv4 or IPv6; Bind speaks IPv4. Outgoing SMTP
// connections are made by smtpclient/connector.h, not here.
// Each read and accept first polls the one descriptor for at most that time-out, so a thread
// that owns sockets can look at its stop flag at least once per time-out; a write is tried at
// once and waits (as long) only while the socket has no room. Failure is
// a value: -1 for failure, 0 for a time-out where a wait is involved; nothing throws.
// An object belongs to the thread that uses it; no operation locks.
#pragma once

#include <cstddef>

#include <netinet/in.h>
#include <sys/socket.h>

// Room for the longest address text SocketAddressText writes (an IPv6 address), NUL
// included.
inline constexpr int kAddressTextMax = INET6_ADDRSTRLEN;

// The numeric text of an IPv4 or IPv6 socket address ("192.0.2.7", "2001:db8::1") into `out`
// (`size` bytes). An IPv4 client seen through an IPv6 socket ("::ffff:192.0.2.7") is written
// as its IPv4 address, so one client has one text whatever socket it came through. False,
// with `out` empty when size > 0, for another family or too small an area. Thread safe.
bool SocketAddressText(const sockaddr_storage& address, char* out, int size);

class SocketBase {
  public:
    // Names an already connected descriptor that the new object takes over (see below).
    struct AttachHandle {
        int handle;
    };

    // An object without a socket, of `type` SOCK_STREAM or SOCK_DGRAM; time-out 5 s.
    explicit SocketBase(int type);
    // Takes ownership of an accepted descriptor (-1 allowed: no socket) and switches it to
    // non-blocking mode; time-out 5 s, type unset.
    explicit SocketBase(AttachHandle accepted);
    // Closes the socket (the base part's Close, not an override).
    virtual ~SocketBase();
    SocketBase(const SocketBase&) = delete;
    SocketBase& operator=(const SocketBase&) = delete;

    // Shuts down both directions and closes the descriptor. Closing a closed object does
    // nothing.
    virtual void Close();

    // Polls for readability within the time-out: above 0 readable, 0 time-out, -1 error.
    int WaitReadable();

    // Receives at most `size` bytes: the count received; 0 when nothing arrived within the
    // time-out (the socket stays open); -1 on error, when the peer has closed, or with no
    // socket.
    int Receive(char* buffer, int size, int flags = 0);
    // As Receive, and fills `address` (length in/out) with the sender's address.
    int ReceiveFrom(char* buffer, int size, int flags, sockaddr* address, socklen_t* addressLength);

    // Sends `length` bytes (0: the text length of `data`). Returns the length when all was
    // sent; 0 for empty data (the socket is not touched); the count sent so far when the
    // system refuses the rest; -1 when a writability wait times out or fails (also after part
    // of the data has gone out) or when there is no socket. Never raises SIGPIPE.
    int Send(const char* data, int length = 0, int flags = 0);
    // As Send, to the given address (datagram sockets).
    int SendTo(const char* data, int length, int flags, const sockaddr* address,
               socklen_t addressLength);

    // Closes any open socket, creates a new one and binds it to every local address at
    // `port`. 0 on success, -1 on failure. Stream sockets get SO_REUSEADDR, so a restarted
    // server is not kept off its port by connections in TIME_WAIT.
    int Bind(unsigned short port);

    // Makes the object a non-blocking listening stream socket on `port` of every IPv4
    // address, backlog 5. 1 on success, -1 on failure (for example a port in use).
    int Listen(unsigned short port);
    // As Listen(port), on one local address given as numeric IPv4 or IPv6 text ("0.0.0.0",
    // "127.0.0.1", "::", "::1"). An IPv6 socket takes IPv6 only, so "0.0.0.0" and "::" can
    // listen side by side. -1 on failure with errno telling why (EINVAL: not an address);
    // the object then has no socket.
    int Listen(const char* address, unsigned short port);

    // Waits within the time-out for a pending connection and accepts it. Returns the new
    // descriptor (non-blocking, close-on-exec; the caller owns it) and fills `peer` with the
    // client's address; -1 on time-out, error, or with no socket.
    int Accept(sockaddr_storage* peer);

    // The connected peer's address as SocketAddressText writes it into `out`, which must
    // hold kAddressTextMax bytes for every address to fit (16 do for IPv4). False, with `out`
    // empty when size > 0, when there is no socket, the peer is neither IPv4 nor IPv6 (a
    // local socket pair) or `size` is too small.
    bool PeerAddressText(char* out, int size) const;

    // The descriptor, or -1 when none is open.
    int Handle() const { return handle_; }
    // Hands the object a descriptor it then owns (the worker does this with each accepted
    // connection). Any descriptor still open in the object is closed first.
    void SetHandle(int handle);

    int Type() const { return type_; }

    // The wait bound of every operation: seconds and microseconds, each 0 or more.
    void SetTimeout(int seconds, int microseconds);
    int TimeoutSeconds() const { return timeoutSeconds_; }
    int TimeoutMicroseconds() const { return timeoutMicroseconds_; }

  private:
    // poll() on the descriptor for `events` within the time-out, retried after signals with
    // the time that is left. Returns poll's result and the events reported.
    int WaitFor(short events, short* revents);
    void CloseSocket();

    int handle_ = -1;
    int type_ = 0;
    int timeoutSeconds_ = 5;
    int timeoutMicroseconds_ = 0;
};
