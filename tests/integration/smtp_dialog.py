"""A scripted SMTP conversation over a raw socket, for tests that must see every reply line
exactly as the server sends it (including malformed commands no client library sends)."""
import socket
import time


class SmtpDialog:
    def __init__(self, port, timeout=10.0, source=None, host="127.0.0.1", context=None):
        """With an ssl `context`, TLS starts at once (an implicit-TLS port)."""
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        if context is not None:
            self.sock = context.wrap_socket(self.sock, server_hostname="localhost")
        self.buffer = b""
        self.greeting = self.reply()

    def _line(self):
        while b"\r\n" not in self.buffer:
            data = self.sock.recv(4096)
            if not data:
                raise ConnectionError("closed by the server")
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line.decode("latin-1")

    def reply(self):
        """All lines of one reply ("250-..." continuation lines, then the last one)."""
        lines = [self._line()]
        while len(lines[-1]) > 3 and lines[-1][3] == "-":
            lines.append(self._line())
        return lines

    def send(self, line):
        if isinstance(line, str):
            line = line.encode("latin-1")
        self.sock.sendall(line + b"\r\n")

    def command(self, line):
        """Sends one line and returns the last line of its reply."""
        self.send(line)
        return self.reply()[-1]

    def start_tls(self, context):
        """The handshake after the server's 220 to STARTTLS."""
        assert self.buffer == b"", "bytes left before the handshake"
        self.sock = context.wrap_socket(self.sock, server_hostname="localhost")

    def closed_by_server(self, timeout=10.0):
        """True when the server closes the connection within the time-out, with nothing
        more sent."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except (socket.timeout, ConnectionResetError):
            return False

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def wait_for_log(srv, predicate, timeout=10.0):
    """The first log line that satisfies `predicate`, polled until the time-out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for line in srv.log_lines():
            if predicate(line):
                return line
        time.sleep(0.05)
    raise AssertionError("no such log line; got:\n" + "\n".join(srv.log_lines()))


