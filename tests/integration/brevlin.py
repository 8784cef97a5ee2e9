"""Harness for integration tests: lays out a device root, starts the real tolvane on it
with reserved ports (ports.py), captures its syslog datagrams and stops it again.

    with Server(tmp_path, users={"bob": "secret"}) as srv:
        smtplib.SMTP("127.0.0.1", srv.smtp_port)
        srv.wait_log("SMTP Listen started.")
"""
import os
import pathlib
import re
import shutil
import signal
import socket
import stat
import subprocess
import threading
import time

from ports import reserve_port

BUILD_DIR = pathlib.Path(os.environ.get("BREVLIN_BUILD_DIR",
                                        pathlib.Path(__file__).resolve().parents[2] / "build"))
# The three programs of the build (tolvane, rundle, tarnic).
PROGRAM_DIR = BUILD_DIR / "bin"


# A stand-in for the remote-delivery program: one line per start, "<argc> [<args>]", in
# rundle-calls.txt of the device root.
FAKE_RUNDLE = """#!/bin/sh
printf '%s [%s]\\n' "$#" "$*" >> "$TOLVANE_ROOT/rundle-calls.txt"
"""


def server_program(tmp_path, fake_rundle=False, real_rundle=False):
    """A copy of tolvane in a folder of the test's own. The server starts the viewer and the
    remote-delivery program from its own folder: here there is none of them, or the
    stand-in rundle above, or (real_rundle) a copy of the real one, so a test never starts
    a program it did not ask for."""
    folder = pathlib.Path(tmp_path) / "bin"
    folder.mkdir(parents=True, exist_ok=True)
    program = folder / "tolvane"
    if not program.exists():
        shutil.copy2(PROGRAM_DIR / "tolvane", program)
    if real_rundle:
        shutil.copy2(PROGRAM_DIR / "rundle", folder / "rundle")
    if fake_rundle:
        rundle = folder / "rundle"
        rundle.write_text(FAKE_RUNDLE)
        rundle.chmod(stat.S_IRWXU)
    return program


def rundle_calls(srv):
    """The argument lists of every start of the stand-in rundle, oldest first."""
    calls = srv.root / "rundle-calls.txt"
    if not calls.exists():
        return []
    return calls.read_text().splitlines()


def free_port(kind=socket.SOCK_STREAM):
    """A port number for a program the test starts: free now, and reserved for this test
    process, so nothing else takes it before the program binds it (see ports.py)."""
    return reserve_port(kind)


def poll(predicate, timeout=20.0, interval=0.05):
    """Calls `predicate` every `interval` seconds until it returns a true value, and returns
    that value; after `timeout` seconds, the value of one last call (false unless the
    condition came true just then)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


def wait_until(predicate, timeout=20.0, what="condition"):
    """As poll, with the time-out a test failure: raises AssertionError naming `what`."""
    value = poll(predicate, timeout)
    if not value:
        raise AssertionError(f"timed out waiting for {what} ({timeout:.0f} s)")
    return value


def wait_port(port, timeout=10.0, host="127.0.0.1"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


# The head of a datagram of the mail system: "<PRI>Mmm dd hh:mm:ss HOST TAG[PID]: #SEQ ", and
# the conversation or message id that may follow it.
DATAGRAM_HEAD = re.compile(r"^(<\d+>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \S+ [^\s\[]*)\[\d+\]: #\d+ ")
LINE_ID = re.compile(r"^(?:[SP][0-9A-F]{8}|[0-9a-f]{8}-\d{8}-\d{6}-\d{3}): ")


QUEUED_REPLY = re.compile(r"250 Requested mail action okay, completed queued as "
                          r"([0-9a-f]{8}-\d{8}-\d{6}-\d{3})")


def queued_id(reply):
    """The message id of a 250 reply to the end of DATA ("... queued as ID"); None when the
    reply is not one."""
    found = QUEUED_REPLY.fullmatch(reply)
    return found.group(1) if found else None


def plain_line(line):
    """A datagram as the tests match texts: without "[PID]", "#SEQ" and the id, i.e.
    "<PRI>Mmm dd hh:mm:ss HOST TAG: text". Other lines stay as they are."""
    head = DATAGRAM_HEAD.match(line)
    if not head:
        return line
    rest = line[head.end():]
    found = LINE_ID.match(rest)
    if found:
        rest = rest[found.end():]
    return head.group(1) + ": " + rest


def conversation_texts(lines, letter="S"):
    """The texts of the lines (as received) about conversations of one kind ("S" SMTP, "P"
    POP3), without their heads and ids, in order."""
    texts = []
    for line in lines:
        head = DATAGRAM_HEAD.match(line)
        if head and re.match(letter + r"[0-9A-F]{8}: ", line[head.end():]):
            texts.append(line[head.end() + 11:])
    return texts


class SyslogCapture:
    """Receives datagrams on a UDP port of 127.0.0.1 in a background thread. `lines` holds
    them as plain_line gives them (texts without pid, number and id), `full` as received."""

    def __init__(self, port=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        # A server under test sends hundreds of lines in a burst; on a busy machine this
        # thread may not run for a while, and a full buffer would drop lines silently.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind(("127.0.0.1", port or 0))
        self.port = self.sock.getsockname()[1]
        self.sock.settimeout(0.2)
        self.lines = []
        self.full = []
        self.raw = []
        self._lock = threading.Lock()
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self.raw.append(data)
                text = data.decode("latin-1")
                self.full.append(text)
                self.lines.append(plain_line(text))

    def snapshot(self):
        with self._lock:
            return list(self.lines)

    def full_snapshot(self):
        with self._lock:
            return list(self.full)

    def wait_for(self, substring, timeout=30.0, start=0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in self.snapshot()[start:]:
                if substring in line:
                    return line
            time.sleep(0.05)
        raise AssertionError(f"no log line with {substring!r}; got:\n" + "\n".join(self.snapshot()))

    def close(self):
        self._stop = True
        self._thread.join(timeout=2)
        self.sock.close()


class ReadinessSocket:
    """The service manager's end of the readiness protocol: an abstract datagram socket
    whose name goes to the server in NOTIFY_SOCKET ("@name")."""

    def __init__(self):
        self.name = "brevlin-test-%d-%s" % (os.getpid(), os.urandom(6).hex())
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("\0" + self.name)

    @property
    def address(self):
        return "@" + self.name

    def ready(self, timeout):
        """True when a message with the line READY=1 arrives within `timeout` seconds."""
        self.sock.settimeout(timeout)
        try:
            message = self.sock.recv(4096).decode("latin-1")
        except socket.timeout:
            return False
        return "READY=1" in message.split("\n")

    def close(self):
        self.sock.close()


class Server:
    """One tolvane on a temporary device root with reserved ports."""

    def __init__(self, tmp_path, config=None, users=None, rcpthosts=None, start=True,
                 folders=("local", "tmp", "queue", "queue/index", "popauth"),
                 program=None, extra_args=()):
        self.root = pathlib.Path(tmp_path) / "root"
        self.home = self.root / "tolvane"
        self.home.mkdir(parents=True, exist_ok=True)
        for f in folders:
            (self.home / f).mkdir(parents=True, exist_ok=True)
        self.syslog = SyslogCapture()
        self.smtp_port = free_port()
        self.pop3_port = free_port()
        settings = {"SMTPPORT": str(self.smtp_port), "POP3PORT": str(self.pop3_port),
                    "SYSLOGPORT": str(self.syslog.port)}
        settings.update(config or {})
        # The checks of mail from clients that may not relay ask a name server (the system's
        # unless DNSSERVER names one): where a test lets such clients in, they are on only
        # when it asks for them, so no test reaches beyond loopback. Last, so that the line
        # numbers of the test's own settings stay as they are.
        given = {key.upper() for key in (config or {})}
        if "RELAYCLIENTS" in given and not given & {"MAILAUTH", "DNSSERVER"}:
            settings["MAILAUTH"] = "Off"
        self.config = settings
        self.write_config(settings)
        users = users or {}
        with open(self.home / "passwd.txt", "wb") as f:
            for name, password in users.items():
                f.write(f"{name} {password}\r\n".encode("latin-1"))
                (self.home / "local" / name).mkdir(parents=True, exist_ok=True)
        if rcpthosts is not None:
            with open(self.home / "rcpthosts.txt", "wb") as f:
                for host in rcpthosts:
                    f.write(f"{host}\r\n".encode("latin-1"))
        self.program = pathlib.Path(program) if program else server_program(tmp_path)
        self.extra_args = list(extra_args)
        # Standard output and error go to a file, so a chatty server never blocks on a pipe.
        self.output_path = pathlib.Path(tmp_path) / "tolvane-output.txt"
        self.output = ""
        self.proc = None
        if start:
            self.start()

    def write_config(self, settings):
        with open(self.home / "config.txt", "wb") as f:
            for key, value in settings.items():
                f.write(f"{key} {value}\r\n".encode("latin-1"))

    @property
    def host(self):
        """The address a client reaches the server on: the first of LISTENADDRESS, with a
        wildcard taken as the loopback address of its family."""
        first = self.config.get("LISTENADDRESS", "0.0.0.0").split(",")[0].strip().strip("[]")
        return {"0.0.0.0": "127.0.0.1", "::": "::1", "": "127.0.0.1"}.get(first, first)

    def output_text(self):
        """What the server has written to standard output and error so far."""
        try:
            return self.output_path.read_text("latin-1")
        except FileNotFoundError:
            return ""

    def path(self, system_path):
        """Host path of a path in the device's system form ("\\tolvane\\local\\bob\\")."""
        parts = [p for p in system_path.replace("\\", "/").split("/") if p]
        return self.root.joinpath(*parts)

    def start(self, wait=True):
        """Starts the server; with `wait`, returns once it has told the service manager it is
        ready, as under systemd: "READY=1" on the datagram socket in NOTIFY_SOCKET comes
        after every listener listens, so no probe connection is needed (and none occupies a
        worker)."""
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("INVOCATION_ID", None)  # as started by hand, also when the tests run under systemd
        notify = None
        if wait and "NOTIFY_SOCKET" not in env:
            notify = ReadinessSocket()
            env["NOTIFY_SOCKET"] = notify.address
        try:
            with open(self.output_path, "ab") as output:
                self.proc = subprocess.Popen(
                    [str(self.program), "--root", str(self.root)] + self.extra_args, env=env,
                    stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT)
            if wait and not self._ready(notify):
                out = self.stop()
                raise AssertionError(f"tolvane did not become ready (exit {out}):\n"
                                     + self.output_text())
        finally:
            if notify is not None:
                notify.close()
        return self.proc

    def _ready(self, notify, timeout=60.0):
        """True once the server said "READY=1" (or, when the test set NOTIFY_SOCKET for
        itself, once its first service takes connections); false when it ended first."""
        if notify is None:
            port = None
            if self.config.get("SMTPSERVERS", "4") != "0":
                port = self.smtp_port
            elif self.config.get("POP3SERVERS", "4") != "0":
                port = self.pop3_port
            return port is None or wait_port(port, timeout=timeout, host=self.host)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if notify.ready(0.2):
                return True
            if self.proc.poll() is not None:
                return False
        return False

    def log_lines(self):
        return self.syslog.snapshot()

    def full_log_lines(self):
        """The datagrams as received: with pid, number and id."""
        return self.syslog.full_snapshot()

    def wait_log(self, substring, timeout=30.0, start=0):
        return self.syslog.wait_for(substring, timeout, start)

    def stop(self, timeout=40.0):
        """SIGTERM, wait, and return the exit code (None when it was not running)."""
        if self.proc is None:
            return None
        code = self.proc.poll()
        if code is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                code = self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                code = self.proc.wait()
        self.output = self.output_text()
        self.proc = None
        return code

    def close(self):
        self.stop()
        self.syslog.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
