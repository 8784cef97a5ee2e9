"""POP3 service: conversations against the real tolvane, scripted and with real clients
(poplib, curl, fetchmail). Messages are placed straight into the mailbox folders under
spool names, with CR LF lines, the way delivery stores them."""
import hashlib
import itertools
import os
import poplib
import re
import socket
import subprocess
import time

import pytest

from brevlin import Server, wait_port, wait_until

_names = itertools.count(1)


def spool_name(n, thread=0x1A2B):
    """A spool name; n orders them in time."""
    return "%08x-20260301-1200%02d-%03d.txt" % (thread, n // 1000, n % 1000)


class Pop3:
    """A raw POP3 conversation: one command, one reply line, nothing hidden."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.buf = b""
        self.greeting = self.line()

    def line(self):
        """The next reply line without CR LF, or None when the server closed."""
        while b"\r\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                return None
            self.buf += data
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode("latin-1")

    def send(self, text):
        self.sock.sendall(text.encode("latin-1") + b"\r\n")

    def cmd(self, text):
        self.send(text)
        return self.line()

    def lines(self):
        """The lines of a multi-line answer up to its "." (dots left as sent)."""
        out = []
        while True:
            line = self.line()
            assert line is not None, "connection closed inside a multi-line answer"
            if line == ".":
                return out
            out.append(line)

    def body(self):
        """The raw bytes of a multi-line answer up to and without its terminating ".\r\n"."""
        while True:
            end = (b"\r\n" + self.buf).find(b"\r\n.\r\n")
            if end >= 0:
                data, self.buf = self.buf[:end], self.buf[end + 3:]
                return data
            chunk = self.sock.recv(65536)
            assert chunk, "connection closed inside a message"
            self.buf += chunk

    def closed(self):
        """True when the server has closed the connection (after any buffered lines)."""
        try:
            return self.buf == b"" and self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def login(self, user, password):
        assert self.cmd("USER " + user) == "+OK " + user
        reply = self.cmd("PASS " + password)
        assert reply == "+OK %s logged in(127.0.0.1)." % user, reply
        return reply

    def close(self):
        self.sock.close()


@pytest.fixture(scope="module")
def srv(tmp_path_factory):
    with Server(tmp_path_factory.mktemp("pop3")) as server:
        assert wait_port(server.pop3_port)
        yield server


class Account:
    def __init__(self, srv, name, password, folder=True):
        self.srv, self.name, self.password = srv, name, password
        self.folder = srv.path("\\tolvane\\local\\" + name)
        with open(srv.path("\\tolvane\\passwd.txt"), "ab") as f:
            f.write(("%s %s\r\n" % (name, password)).encode("latin-1"))
        if folder:
            self.folder.mkdir(parents=True, exist_ok=True)

    def put(self, name, data):
        (self.folder / name).write_bytes(data)
        return name

    def files(self):
        return sorted(p.name for p in self.folder.iterdir()) if self.folder.exists() else []

    def lock(self):
        return self.srv.path("\\tolvane\\tmp\\%s.lock" % self.name)

    def connect(self, login=True):
        p = Pop3(self.srv.pop3_port)
        if login:
            p.login(self.name, self.password)
        return p


@pytest.fixture
def account(srv):
    """A fresh user with an empty mailbox on the shared server."""
    return Account(srv, "user%d" % next(_names), "pw %d!" % next(_names))


MSG_A = b"From: a@example.org\r\nSubject: first\r\n\r\nhello\r\n"
MSG_B = b"Subject: dots\r\n\r\n.\r\n..two\r\nnot . a line start\r\n.\r\nend\r\n"


def test_greeting_and_commands_before_login(account):
    p = account.connect(login=False)
    m = re.fullmatch(r"\+OK <(\d+)\.(\d+)@localhost>", p.greeting)
    assert m, p.greeting
    cases = [
        ("NOOP", "+OK "), ("noop", "+OK "), ("NoOpExtra", "+OK "),
        (" NOOP", "-ERR unimplemented"), ("", "-ERR unimplemented"),
        ("STLS", "-ERR unimplemented"), ("NOO", "-ERR unimplemented"),
        ("STAT", "-ERR Authorization first."), ("LIST", "-ERR Authorization first."),
        ("RETR 1", "-ERR Authorization first."), ("TOP 1 0", "-ERR Authorization first."),
        ("UIDL", "-ERR Authorization first."), ("DELE 1", "-ERR Authorization first."),
        ("RSET", "-ERR Authorization first."),
        ("USER", "-ERR User unknown."), ("USER bob@elsewhere.example", "-ERR User unknown."),
        ("USER ../etc", "-ERR User unknown."),
    ]
    for line, want in cases:
        assert p.cmd(line) == want, line
    assert p.cmd("QUIT") == "+OK bye."
    assert p.closed()


def test_commands_after_login(account):
    account.put(spool_name(1), MSG_A)
    p = account.connect()
    for line, want in [("USER x", "-ERR "), ("PASS x", "-ERR "), ("APOP x y", "-ERR "),
                       ("STATUS", "+OK 1 %d" % len(MSG_A)), ("NOOP", "+OK ")]:
        assert p.cmd(line) == want, line
    assert p.cmd("QUIT") == "+OK bye."
    assert p.closed()


def test_listing_replies(account):
    a = account.put(spool_name(2), MSG_A)
    b = account.put(spool_name(1), MSG_B)  # older: message 1
    p = account.connect()
    assert p.cmd("STAT") == "+OK 2 %d" % (len(MSG_A) + len(MSG_B))
    assert p.cmd("LIST") == "+OK "
    assert p.lines() == ["1 %d" % len(MSG_B), "2 %d" % len(MSG_A)]
    assert p.cmd("UIDL") == "+OK "
    assert p.lines() == ["1 " + b, "2 " + a]
    cases = [
        ("LIST 2", "+OK 2 %d" % len(MSG_A)), ("LIST 3", "-ERR no such message."),
        ("LIST 0", "-ERR bad message number."), ("LIST abc", "-ERR bad message number."),
        ("LIST 02", "-ERR no such message."), ("LIST ", "-ERR bad message number."),
        ("LIST 2x", "-ERR no such message."),
        ("UIDL 1", "+OK 1 " + b), ("UIDL 3", "-ERR no such message."),
        ("UIDL 0", "-ERR bad message number."),
        ("RETR", "-ERR need message number."), ("RETR 0", "-ERR bad message number."),
        ("RETR 3", "-ERR no such message."), ("TOP", "-ERR need message number."),
        ("TOP x 1", "-ERR bad message number."), ("TOP 3 1", "-ERR no such message."),
        ("DELE", "-ERR argument must."), ("DELE 0", "-ERR bad message number."),
    ]
    for line, want in cases:
        assert p.cmd(line) == want, line

    assert p.cmd("DELE 1") == "+OK message deleted."
    assert p.cmd("STAT") == "+OK 1 %d" % len(MSG_A)
    assert p.cmd("LIST") == "+OK "
    assert p.lines() == ["2 %d" % len(MSG_A)]
    assert p.cmd("UIDL") == "+OK "
    assert p.lines() == ["2 " + a]
    assert p.cmd("RETR 1") == "-ERR no such message."
    assert p.cmd("LIST 1") == "-ERR no such message."
    assert p.cmd("DELE 1") == "-ERR no such message."
    p.close()
    wait_until(lambda: not account.lock().exists(), what="the lock to go with the session")
    assert account.files() == sorted([a, b])  # nothing deleted without QUIT


@pytest.mark.parametrize("folder", [True, False], ids=["empty-folder", "no-folder"])
def test_empty_mailbox(srv, folder):
    account = Account(srv, "user%d" % next(_names), "pw", folder=folder)
    p = account.connect()
    assert p.cmd("STAT") == "+OK 0 0"
    for command in ("LIST", "UIDL"):
        assert p.cmd(command) == "+OK "
        assert p.lines() == []
    assert p.cmd("QUIT") == "+OK bye."


def test_retr_and_top_send_stuffed_lines(account):
    account.put(spool_name(1), MSG_B)
    account.put(spool_name(2), b"Subject: no end of line\r\n\r\nlast line")
    account.put(spool_name(3), b"Subject: bare LF\n\n.dot\nlast\n")
    p = account.connect()
    stuffed = b"Subject: dots\r\n\r\n..\r\n...two\r\nnot . a line start\r\n..\r\nend\r\n"
    assert p.cmd("RETR 1") == "+OK "
    assert p.body() == stuffed
    cases = [
        ("TOP 1 0", b"Subject: dots\r\n\r\n"),
        ("TOP 1", b"Subject: dots\r\n\r\n"),
        ("TOP 1 2", b"Subject: dots\r\n\r\n..\r\n...two\r\n"),
        ("TOP 1 100", stuffed),
    ]
    for line, want in cases:
        assert p.cmd(line) == "+OK ", line
        assert p.body() == want, line
    # A message that does not end its last line still gets the "." on a line of its own.
    assert p.cmd("RETR 2") == "+OK "
    assert p.body() == b"Subject: no end of line\r\n\r\nlast line\r\n"
    # Nor does one whose lines end in a bare LF: a client looks for CR LF "." CR LF.
    assert p.cmd("RETR 3") == "+OK "
    assert p.body() == b"Subject: bare LF\n\n..dot\nlast\n\r\n"
    assert p.cmd("NOOP") == "+OK "


def test_subfolder_not_listed_and_removed_file(account):
    (account.folder / "x.txt").mkdir()
    name = account.put(spool_name(1), MSG_A)
    p = account.connect()
    assert p.cmd("STAT") == "+OK 1 %d" % len(MSG_A)
    os.remove(account.folder / name)
    assert p.cmd("RETR 1") == "-ERR sorry, system error open file."
    assert p.cmd("TOP 1 0") == "-ERR sorry, system error open file."
    assert p.cmd("NOOP") == "+OK "
    assert p.cmd("QUIT") == "+OK bye."


def test_rset_drops_marks_and_lists_again(account):
    first = account.put(spool_name(1), MSG_A)
    p = account.connect()
    assert p.cmd("DELE 1") == "+OK message deleted."
    newer = account.put(spool_name(2), MSG_B)
    assert p.cmd("STAT") == "+OK 0 0"
    assert p.cmd("RSET") == "+OK reset."
    assert p.cmd("UIDL") == "+OK "
    assert p.lines() == ["1 " + first, "2 " + newer]
    assert p.cmd("QUIT") == "+OK bye."
    assert account.files() == sorted([first, newer])


def test_dele_then_quit_removes_exactly_the_marked_files(account):
    names = [account.put(spool_name(i), MSG_A) for i in (1, 2, 3)]
    p = account.connect()
    assert p.cmd("DELE 1") == "+OK message deleted."
    assert p.cmd("DELE 3") == "+OK message deleted."
    assert p.cmd("QUIT") == "+OK bye."
    assert p.closed()
    assert account.files() == [names[1]]


def test_dele_of_a_missing_or_marked_message_is_refused_and_the_session_goes_on(account):
    names = [account.put(spool_name(i), MSG_A) for i in (1, 2)]
    p = account.connect()
    assert p.cmd("DELE 1") == "+OK message deleted."
    assert p.cmd("DELE 1") == "-ERR no such message."
    assert p.cmd("DELE 999") == "-ERR no such message."
    assert p.cmd("STAT") == "+OK 1 %d" % len(MSG_A)
    assert p.cmd("QUIT") == "+OK bye."
    assert p.closed()
    assert account.files() == [names[1]]


def test_quit_reports_a_marked_message_it_could_not_delete(account):
    names = [account.put(spool_name(i), MSG_A) for i in (1, 2)]
    p = account.connect()
    assert p.cmd("DELE 1") == "+OK message deleted."
    assert p.cmd("DELE 2") == "+OK message deleted."
    # Message 1 turns into something the server cannot delete.
    os.remove(account.folder / names[0])
    (account.folder / names[0]).mkdir()
    (account.folder / names[0] / "keep").write_bytes(b"")
    assert p.cmd("QUIT") == "-ERR some deleted messages not removed."
    assert p.closed()
    assert account.files() == [names[0]]  # the other marked message is gone
    assert not account.lock().exists()


def test_mailbox_is_free_when_the_quit_reply_arrives(account):
    # A client that logs in again the moment it has "+OK bye." (a polling mail client)
    # must not find its own mailbox still locked.
    account.put(spool_name(1), MSG_A)
    for _ in range(20):
        p = account.connect()
        assert p.cmd("QUIT") == "+OK bye."
        assert not account.lock().exists()
        p.close()


def test_dropped_connection_deletes_nothing_and_frees_the_lock(account):
    name = account.put(spool_name(1), MSG_A)
    p = account.connect()
    assert p.cmd("DELE 1") == "+OK message deleted."
    p.close()
    account.srv.wait_log("Connection closed.")
    # The lock goes with the conversation, so a new login succeeds at once.
    deadline = time.monotonic() + 10
    while True:
        q = account.connect(login=False)
        q.cmd("USER " + account.name)
        reply = q.cmd("PASS " + account.password)
        if reply != "-ERR User locked." or time.monotonic() > deadline:
            break
        q.close()
        time.sleep(0.1)
    assert reply.startswith("+OK "), reply
    assert q.cmd("QUIT") == "+OK bye."
    assert account.files() == [name]


def test_wrong_password_ends_the_conversation(srv, account):
    p = account.connect(login=False)
    assert p.cmd("USER " + account.name) == "+OK " + account.name
    # Not a command, but the password must stay out of the log all the same.
    assert p.cmd(" \tpass " + account.password) == "-ERR unimplemented"
    assert p.cmd("PASS wrong " + account.password) == "-ERR Authentication error."
    assert p.closed()
    q = account.connect(login=False)
    assert q.cmd("PASS " + account.password) == "-ERR Authentication error."  # no USER
    assert q.closed()
    srv.wait_log("Authentication error.")
    # The log shows the command, never the password.
    account.connect().cmd("QUIT")
    srv.wait_log("%s logged in(127.0.0.1)." % account.name)
    lines = srv.log_lines()
    assert any(line.endswith("POP3: PASS ****") for line in lines)
    assert any(line.endswith("POP3: pass ****") for line in lines)
    assert not any(account.password in line or "wrong" in line for line in lines)


def test_second_session_is_locked_out_until_the_first_ends(account):
    first = account.connect()
    assert account.lock().exists()
    second = account.connect(login=False)
    # Any letter case of the name meets the same lock.
    assert second.cmd("USER " + account.name.upper()) == "+OK " + account.name.upper()
    assert second.cmd("PASS " + account.password) == "-ERR User locked."
    assert second.cmd("STAT") == "-ERR Authorization first."
    assert first.cmd("QUIT") == "+OK bye."
    assert first.closed()
    reply = second.cmd("PASS " + account.password)
    assert reply == "+OK %s logged in(127.0.0.1)." % account.name.upper()
    assert second.cmd("QUIT") == "+OK bye."
    assert second.closed()
    assert not account.lock().exists()


def test_a_lock_in_use_survives_cleanup_rounds(tmp_path):
    with Server(tmp_path, config={"CLEANUPTIMER": "1"}) as server:
        account = Account(server, "bob", "pw")
        first = account.connect()
        stale = server.path("\\tolvane\\tmp\\gone.lock")  # left by a process that died
        stale.write_bytes(b"")
        for _ in range(3):
            # Each round deletes lock files; the one held by the open session stays.
            server.wait_log("cleanup thread regular round.", timeout=30,
                            start=len(server.log_lines()))
            assert account.lock().exists()
            second = account.connect(login=False)
            second.cmd("USER bob")
            assert second.cmd("PASS pw") == "-ERR User locked."
            second.close()
        assert not stale.exists()
        assert first.cmd("NOOP") == "+OK "
        assert first.cmd("QUIT") == "+OK bye."
        assert first.closed()
        assert not account.lock().exists()
        account.connect().cmd("QUIT")


def test_login_writes_the_pop_before_smtp_record(srv, account):
    record = srv.path("\\tolvane\\popauth\\127.0.0.1.pbs")
    if record.exists():
        record.unlink()
    p = account.connect()
    assert record.exists() and record.stat().st_size == 0
    p.cmd("QUIT")


def apop_digest(greeting, password):
    stamp = re.search(r"<[^>]*>", greeting).group(0)
    return hashlib.md5((stamp + password).encode("latin-1")).hexdigest()


def test_apop_login_and_its_refusals(account):
    p = account.connect(login=False)
    digest = apop_digest(p.greeting, account.password)
    assert p.cmd("APOP %s" % account.name) == "-ERR bad username or param."
    assert p.cmd("APOP %s %s " % (account.name, digest)) == "-ERR bad username or param."
    assert p.cmd("APOP %s %s" % (account.name, digest.upper())) == \
        "+OK %s logged in(127.0.0.1)." % account.name
    assert p.cmd("APOP %s %s" % (account.name, digest)) == "-ERR "
    assert p.cmd("QUIT") == "+OK bye."

    q = account.connect(login=False)
    assert q.cmd("APOP %s %s" % (account.name, digest)) == "-ERR Authentication error."
    assert q.closed()


def test_server_stop_ends_a_session_without_deleting(tmp_path):
    with Server(tmp_path, users={"bob": "secret"}) as srv:
        assert wait_port(srv.pop3_port)
        bob = srv.path("\\tolvane\\local\\bob")
        (bob / spool_name(1)).write_bytes(MSG_A)
        p = Pop3(srv.pop3_port)
        p.login("bob", "secret")
        assert p.cmd("DELE 1") == "+OK message deleted."
        assert srv.stop() == 0
        assert p.line() in (None, "-ERR pop3 halt.")
        assert p.closed()
        assert [f.name for f in bob.iterdir()] == [spool_name(1)]
        assert not srv.path("\\tolvane\\tmp\\bob.lock").exists()


def test_apop_only_mode(tmp_path):
    with Server(tmp_path, config={"USEAPOPONLY": "yEs"}, users={"bob": "secret"}) as srv:
        assert wait_port(srv.pop3_port)
        p = Pop3(srv.pop3_port)
        assert p.cmd("USER bob") == "-ERR Use APOP."
        assert p.cmd("PASS secret") == "-ERR Use APOP."
        reply = p.cmd("APOP bob " + apop_digest(p.greeting, "secret"))
        assert reply == "+OK bob logged in(127.0.0.1)."
        assert p.cmd("QUIT") == "+OK bye."


# ---- Real clients ------------------------------------------------------------------

def client_lines(data):
    """A stored message as a line-oriented client returns it."""
    assert data.endswith(b"\r\n")
    return data[:-2].split(b"\r\n")


@pytest.mark.parametrize("method", ["user-pass", "apop"])
def test_poplib_fetches_byte_for_byte(account, method):
    names = [account.put(spool_name(1), MSG_B), account.put(spool_name(2), MSG_A)]
    client = poplib.POP3("127.0.0.1", account.srv.pop3_port, timeout=20)
    if method == "apop":
        client.apop(account.name, account.password)
    else:
        client.user(account.name)
        client.pass_(account.password)
    assert client.stat() == (2, len(MSG_A) + len(MSG_B))
    _, uidl, _ = client.uidl()
    assert uidl == [b"1 " + names[0].encode(), b"2 " + names[1].encode()]
    for number, data in ((1, MSG_B), (2, MSG_A)):
        _, lines, _ = client.retr(number)
        assert b"\r\n".join(lines) + b"\r\n" == data
    _, lines, _ = client.top(1, 1)
    assert lines == [b"Subject: dots", b"", b"."]
    client.dele(1)
    client.quit()
    assert account.files() == [names[1]]


def test_curl_lists_retrieves_and_deletes(account):
    names = [account.put(spool_name(1), MSG_B), account.put(spool_name(2), MSG_A)]
    url = "pop3://127.0.0.1:%d/" % account.srv.pop3_port
    auth = ["--user", "%s:%s" % (account.name, account.password)]

    def curl(*args):
        run = subprocess.run(["curl", "--silent", "--show-error", "--max-time", "30"] + auth +
                             list(args), capture_output=True, timeout=60)
        assert run.returncode == 0, run.stderr
        return run.stdout

    assert curl(url) == b"1 %d\r\n2 %d\r\n" % (len(MSG_B), len(MSG_A))
    assert curl(url + "1") == MSG_B
    assert curl(url + "2") == MSG_A
    curl("--request", "DELE", "--head", url + "1")
    assert account.files() == [names[1]]


def test_fetchmail_apop(account, tmp_path):
    account.put(spool_name(1), MSG_B)
    account.put(spool_name(2), MSG_A)
    out = tmp_path / "delivered"
    rc = tmp_path / "fetchmailrc"
    rc.write_text(
        'set no bouncemail\n'
        'poll 127.0.0.1 port %d protocol APOP\n'
        '  user "%s" password "%s" is "%s" here\n'
        "  sslproto '' fetchall mda \"cat >> %s\"\n"
        % (account.srv.pop3_port, account.name, account.password, os.environ.get("USER", "root"), out))
    rc.chmod(0o600)
    env = dict(os.environ, HOME=str(tmp_path), FETCHMAILHOME=str(tmp_path))
    run = subprocess.run(["fetchmail", "-f", str(rc), "--nodetach", "--nosyslog", "--invisible",
                          "--norewrite", "--pidfile", str(tmp_path / "pid")],
                         env=env, capture_output=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    # fetchmail hands the MDA LF lines; apart from that the messages arrive unchanged.
    assert out.read_bytes() == (MSG_B + MSG_A).replace(b"\r\n", b"\n")
    assert account.files() == []  # fetched messages are deleted
