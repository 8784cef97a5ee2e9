"""Helpers for the remote-delivery tests: a dnsmasq name server on a free loopback port,
a scripted SMTP server that answers as a test needs, queue entries written in the
server's layout, and a way to run rundle on a device root."""
import os
import pathlib
import select
import socket
import socketserver
import struct
import subprocess
import threading
import time

from brevlin import PROGRAM_DIR, free_port, server_program

RUNDLE = PROGRAM_DIR / "rundle"


def dns_answers(port, name, qtype=15, timeout=0.5):
    """True when the server on 127.0.0.1:port answers a query for `name` at all."""
    query = struct.pack(">HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        query += bytes([len(label)]) + label.encode()
    query += b"\0" + struct.pack(">HH", qtype, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        try:
            s.sendto(query, ("127.0.0.1", port))
            return s.recv(512)[:2] == b"\x12\x34"
        except OSError:
            return False


class NameServer:
    """dnsmasq serving only the records given: mx=[(domain, host, preference)],
    hosts=[(name, ip)], txt=[(name, text)] (a text over 255 bytes is split into strings);
    `ttl` the seconds its answers may be kept (dnsmasq's own default is 0: not at all)."""

    def __init__(self, mx=(), hosts=(), txt=(), ttl=None):
        # A reserved number: dnsmasq takes it for UDP and TCP, and no other test can.
        self.port = free_port(socket.SOCK_DGRAM)
        self.ttl = ttl
        self._start(mx, hosts, txt)

    def _start(self, mx, hosts, txt=()):
        args = ["/usr/sbin/dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts",
                "--conf-file=/dev/null", "--pid-file=", "--port=%d" % self.port,
                "--listen-address=127.0.0.1", "--bind-interfaces"]
        if getattr(self, "ttl", None) is not None:
            args.append("--local-ttl=%d" % self.ttl)
        if os.geteuid() == 0:
            args.append("--user=root")
        # Names under .test are answered here alone: a missing record is "no such data"
        # rather than a refusal for want of an upstream server.
        args.append("--local=/test/")
        args += ["--mx-host=%s,%s,%d" % m for m in mx]
        args += ["--host-record=%s,%s" % h for h in hosts]
        for name, text in txt:
            # On its command line dnsmasq takes each comma-separated part as one string as
            # it stands (quotes would be part of the text), so a text may hold no comma.
            assert "," not in text, "dnsmasq cannot serve a TXT text with a comma: " + text
            pieces = [text[i:i + 255] for i in range(0, len(text), 255)] or [""]
            args.append("--txt-record=%s,%s" % (name, ",".join(pieces)))
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 20
        probe = mx[0][0] if mx else "localhost"
        while not dns_answers(self.port, probe):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                err = self.proc.stderr.read().decode(errors="replace") if self.proc.poll() is not None else ""
                self.close()
                raise AssertionError("dnsmasq did not start: " + err)
            time.sleep(0.05)

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class ScriptedSmtp:
    """An SMTP server on a free port of 127.0.0.1. `rcpt` maps a recipient address to the
    reply for its RCPT TO (default "250 ok"; bytes are sent as they are, CR LF added);
    every message taken is recorded as (sender, [recipients], data bytes without the final
    dot line). `greeting` is the list of greeting lines, written `greeting_gap` seconds
    apart (a server that drips its reply). With `pipelining` the EHLO reply offers
    PIPELINING, and `pipelined` counts the MAIL commands that came with more commands
    already behind them (sent in one write). `drop_at` names a recipient whose RCPT makes
    the server close the connection without a reply (each time until it is set to None).
    `connections` counts connections, `mail_commands` MAIL commands, `resets` RSET commands; DATA without an
    accepted recipient gets "554 5.5.1 no valid recipients". `mail_replies` maps the number
    of a MAIL command (1 for the first, counted over all connections) to its reply instead of
    "250 ok"; `end_replies` maps the number of a message end (".") to its reply instead of
    `data_reply`, None closing the connection without one (the message counts as taken, as by
    a server that stopped before it answered). `ends_pipelined` counts the ends that came with
    more commands behind them, `quit_pipelined` those followed by QUIT in the same write.
    `close_after_end` holds numbers of message ends after whose reply the server closes the
    connection at once. With `conversation_limit` a connection takes that many messages and
    answers the next MAIL with `limit_reply` and closes; with `limit_after_end` too, it sends
    `limit_reply` right after the reply to the last end it takes and closes. `end_hook` is
    called with the number of each end before its reply is sent (outside the lock).
    `taken_on` holds, beside `messages`, the number of the connection (1 for the first) that
    took each message. With `tls` (an ssl.SSLContext) the server speaks TLS from the first
    byte (implicit TLS, RFC 8314); a connection whose handshake fails is not counted."""

    def __init__(self, rcpt=None, data_reply="250 queued", host="127.0.0.1", port=0, auth=False,
                 greeting=("220 scripted ESMTP",), greeting_gap=0, pipelining=False,
                 mail_replies=None, end_replies=None, close_after_end=(), conversation_limit=None,
                 limit_reply="421 4.7.0 too many messages on one connection",
                 limit_after_end=False, end_hook=None, tls=None):
        self.rcpt = rcpt or {}
        self.close_after_end = set(close_after_end)
        self.taken_on = []
        self.mail_replies = mail_replies or {}
        self.end_replies = end_replies or {}
        self.ends = 0
        self.ends_pipelined = 0
        self.quit_pipelined = 0
        self.pipelined = 0
        self.mail_commands = 0
        self.resets = 0
        self.drop_at = None
        self.auth_lines = []
        self.data_reply = data_reply
        self.messages = []
        self.connections = 0
        self.lock = threading.Lock()
        owner = self

        class Handler(socketserver.StreamRequestHandler):
            # Unbuffered with PIPELINING, so that what the client sent beyond the line read
            # is still in the socket, where select sees it.
            rbufsize = 0 if pipelining else -1

            def setup(self):
                if tls is not None:  # TLS from the first byte, as on port 465
                    self.request = tls.wrap_socket(self.request, server_side=True)
                super().setup()

            def reply(self, text):
                self.wfile.write((text if isinstance(text, bytes) else text.encode()) + b"\r\n")

            def handle(self):
                with owner.lock:
                    owner.connections += 1
                    connection = owner.connections
                taken_here = 0
                for number, line in enumerate(greeting):
                    if number and greeting_gap:
                        time.sleep(greeting_gap)
                    try:
                        self.reply(line)
                    except OSError:
                        return  # the client gave up waiting
                sender, rcpts = None, []
                while True:
                    line = self.rfile.readline()
                    if not line:
                        return
                    cmd = line.decode("latin-1").rstrip("\r\n")
                    upper = cmd.upper()
                    if upper.startswith("EHLO") and pipelining:
                        self.reply("250-scripted")
                        self.reply("250 PIPELINING")
                    elif upper.startswith("EHLO") and auth:
                        self.reply("250-scripted")
                        self.reply("250 AUTH LOGIN PLAIN")
                    elif upper.startswith("EHLO") or upper.startswith("HELO"):
                        self.reply("250 scripted")
                    elif upper.startswith("AUTH"):
                        owner.auth_lines.append(cmd)
                        self.reply("235 welcome")
                    elif upper.startswith("MAIL FROM:") and taken_here == conversation_limit:
                        self.reply(limit_reply)
                        return
                    elif upper.startswith("MAIL FROM:"):
                        with owner.lock:
                            owner.mail_commands += 1
                            number = owner.mail_commands
                            if pipelining and select.select([self.connection], [], [], 0)[0]:
                                owner.pipelined += 1
                        answer = owner.mail_replies.get(number, "250 ok")
                        sender, rcpts = (cmd[10:].strip("<>") if answer[:1] == "2" else None), []
                        self.reply(answer)
                    elif upper.startswith("RCPT TO:"):
                        address = cmd[8:].strip("<>")
                        if address == owner.drop_at:
                            return
                        answer = owner.rcpt.get(address, "250 ok")
                        if sender is None:
                            answer = "503 5.5.1 MAIL first"
                        if answer[:1] in ("2", b"2"):
                            rcpts.append(address)
                        self.reply(answer)
                    elif upper == "RSET":
                        sender, rcpts = None, []
                        with owner.lock:
                            owner.resets += 1
                        self.reply("250 reset")
                    elif upper == "DATA" and not rcpts:
                        self.reply("554 5.5.1 no valid recipients")
                    elif upper == "DATA":
                        self.reply("354 go ahead")
                        data = b""
                        while True:
                            chunk = self.rfile.readline()
                            if not chunk or chunk == b".\r\n":
                                break
                            data += chunk
                        with owner.lock:
                            owner.ends += 1
                            end = owner.ends
                            answer = owner.end_replies.get(owner.ends, owner.data_reply)
                            behind = pipelining and select.select([self.connection], [], [], 0)[0]
                            if behind:
                                owner.ends_pipelined += 1
                            if answer is None or answer.startswith("2"):
                                owner.messages.append((sender, list(rcpts), data))
                                owner.taken_on.append(connection)
                                taken_here += 1
                        if answer is None:
                            return
                        if end_hook is not None:
                            end_hook(end)
                        self.reply(answer)
                        if end in owner.close_after_end:
                            return
                        if limit_after_end and taken_here == conversation_limit:
                            self.reply(limit_reply)
                            return
                        sender, rcpts = None, []
                        if behind:
                            # QUIT alone behind the end: read here, so that it is counted.
                            peek = self.connection.recv(6, socket.MSG_PEEK)
                            if peek.upper() == b"QUIT\r\n":
                                with owner.lock:
                                    owner.quit_pipelined += 1
                    elif upper == "QUIT":
                        self.reply("221 bye")
                        return
                    else:
                        self.reply("250 ok")

        class Server(socketserver.ThreadingTCPServer):
            allow_reuse_address = True
            daemon_threads = True
            # rundle opens several conversations at once (two copies of it twice as many):
            # the default backlog of 5 would leave some unaccepted until they time out.
            request_queue_size = 128
            address_family = socket.AF_INET6 if ":" in host else socket.AF_INET

        self.server = Server((host, port), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def write_entry(queue_dir, name, sender, recipients, body, age=None):
    """A queue entry exactly as the server lays it out: the index (moved into place
    first), then the copy with its three trace lines and `body` (bytes) as stored."""
    queue_dir = pathlib.Path(queue_dir)
    index = queue_dir / "index" / name
    temp = queue_dir / "index" / (name + "_tmp_")
    temp.write_bytes(b"".join(r.encode() + b"\r\n" for r in recipients))
    os.rename(temp, index)
    copy = queue_dir / name
    copy.write_bytes(("Return-Path: <%s>\r\nReceived: from unknown(127.0.0.1)\r\n"
                      "    by local.test; Mon, 01 Jan 2024 00:00:00 -0000\r\n" % sender).encode()
                     + body)
    if age is not None:
        then = time.time() - age
        os.utime(copy, (then, then))
        os.utime(index, (then, then))
    return copy


def run_rundle(root, *args, timeout=120):
    """Runs rundle on the device root and returns the finished process."""
    env = dict(os.environ, TOLVANE_ROOT=str(root))
    return subprocess.run([str(RUNDLE)] + [str(a) for a in args], env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)


def server_without_rundle(tmp_path):
    """A copy of tolvane in a folder of its own with no rundle beside it, so that only the
    test starts remote delivery."""
    return server_program(tmp_path)


def queue_files(root):
    """Every file of the queue folder of a device root, those of index/ prefixed."""
    queue = root / "tolvane" / "queue"
    return sorted(p.name for p in queue.iterdir() if p.name != "index") + \
        sorted("index/" + p.name for p in (queue / "index").iterdir())


def bare_root(tmp_path, config):
    """A device root with just a queue and config.txt (no server runs on it)."""
    root = tmp_path / "root"
    for sub in ("tolvane/queue/index", "tolvane/local", "tolvane/tmp"):
        (root / sub).mkdir(parents=True, exist_ok=True)
    with open(root / "tolvane" / "config.txt", "wb") as f:
        for key, value in config.items():
            f.write(("%s %s\r\n" % (key, value)).encode())
    return root
