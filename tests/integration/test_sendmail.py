"""The sendmail command against the real server: a message from standard input arrives in
the mailbox (also when an unprivileged user sends it), a stopped server gives exit status
75 with the reason, and the options cron, mdadm, logwatch and git send-email use."""
import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

from brevlin import PROGRAM_DIR, Server, poll

EX_NOUSER = 67
EX_TEMPFAIL = 75


@pytest.fixture
def shared_dir():
    """A folder other users may read and pass through (pytest's own is closed to them), with
    a copy of sendmail in it."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="brevlin-sendmail-"))
    folder.chmod(0o755)
    shutil.copy2(PROGRAM_DIR / "sendmail", folder / "sendmail")
    (folder / "sendmail").chmod(0o755)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def start(folder):
    return Server(folder, users={"alice": "pw", "bob": "pw"}, rcpthosts=[])


def sendmail(folder, srv, args, message, as_user=()):
    return subprocess.run(list(as_user) + [str(folder / "sendmail"), "--root", str(srv.root)]
                          + list(args), input=message, capture_output=True, timeout=120)


def mailbox(srv, user):
    """The stored messages of `user`, oldest name first."""
    folder = srv.home / "local" / user
    return [f.read_bytes() for f in sorted(folder.iterdir()) if f.is_file()]


def header_and_body(stored):
    """A stored message without the server's three trace lines: (header, body)."""
    text = stored.split(b"\r\n", 3)[3]
    header, _, body = text.partition(b"\r\n\r\n")
    return header, body


def unprivileged():
    if os.geteuid() != 0:
        pytest.skip("switching to the user nobody needs root")
    if shutil.which("setpriv"):
        return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
    if shutil.which("runuser"):
        return ["runuser", "-u", "nobody", "--"]
    pytest.skip("neither setpriv nor runuser is installed")


def test_unprivileged_user_sends_with_t_and_a_stopped_server_gives_75(shared_dir):
    as_nobody = unprivileged()
    with start(shared_dir) as srv:
        done = sendmail(shared_dir, srv, ["-t"],
                        b"To: alice@localhost\nSubject: cron\n\nhi\n", as_user=as_nobody)
        assert done.returncode == 0, done.stderr.decode()
        assert poll(lambda: len(mailbox(srv, "alice")) == 1)
        stored = mailbox(srv, "alice")[0]
        # The sender is the calling user at the server's ME, and a From field names it.
        assert stored.startswith(b"Return-Path: <nobody@localhost>\r\n")
        header, body = header_and_body(stored)
        assert header == b"From: nobody@localhost\r\nTo: alice@localhost\r\nSubject: cron"
        assert body == b"hi\r\n"

        srv.stop()
        done = sendmail(shared_dir, srv, ["-t"],
                        b"To: alice@localhost\nSubject: cron\n\nhi\n", as_user=as_nobody)
        assert done.returncode == EX_TEMPFAIL
        why = done.stderr.decode()
        assert "cannot reach the mail server (127.0.0.1 port %d: Connection refused)" % \
            srv.smtp_port in why
        assert "the message was not sent; try again later" in why


# Each row: the arguments, the message, the exit status, and for each user the header and
# body of the copy that arrives (None: nothing arrives).
OPTION_ROWS = {
    "t-removes-bcc": (
        ["-t"], b"To: alice@localhost\nBcc: bob@localhost,\n  nobody-else@x.invalid\nSubject: s\n\n"
                b"hi\n",
        0, b"From: root@localhost\r\nTo: alice@localhost\r\nSubject: s", b"hi\r\n"),
    "f-sets-the-sender": (
        ["-f", "robot@example.org", "alice@localhost"], b"Subject: s\n\nhi\n",
        0, b"From: robot@example.org\r\nSubject: s", b"hi\r\n"),
    "F-names-the-sender": (
        ["-FCron Daemon", "-i", "-B8BITMIME", "-oem", "alice"], b"Subject: s\n\nhi\n",
        0, b'From: "Cron Daemon" <root@localhost>\r\nSubject: s', b"hi\r\n"),
    "own-from-kept": (
        ["-F", "Ignored", "alice@localhost"], b"From: Me <me@example.org>\n\nhi\n",
        0, b"From: Me <me@example.org>", b"hi\r\n"),
    "recipients-as-arguments": (
        ["alice@localhost", "bob@localhost"], b"Subject: s\n\nhi\n",
        0, b"From: root@localhost\r\nSubject: s", b"hi\r\n"),
    "double-dash": (
        ["-odi", "--", "alice@localhost"], b"Subject: s\n\nhi\n",
        0, b"From: root@localhost\r\nSubject: s", b"hi\r\n"),
    "i-keeps-a-lone-dot": (
        ["-i", "alice@localhost"], b"Subject: s\n\na\n.\n..\nb\n",
        0, b"From: root@localhost\r\nSubject: s", b"a\r\n.\r\n..\r\nb\r\n"),
    "lone-dot-ends-without-i": (
        ["alice@localhost"], b"Subject: s\n\na\n.\nb\n",
        0, b"From: root@localhost\r\nSubject: s", b"a\r\n"),
    "unknown-user-sends-nothing": (
        ["alice@localhost", "nobody-here@localhost"], b"Subject: s\n\nhi\n",
        EX_NOUSER, None, None),
}


@pytest.mark.parametrize("row", OPTION_ROWS, ids=list(OPTION_ROWS))
def test_options(shared_dir, row):
    args, message, status, header, body = OPTION_ROWS[row]
    if os.geteuid() != 0:
        pytest.skip("the rows name the sender root@localhost")
    with start(shared_dir) as srv:
        done = sendmail(shared_dir, srv, args, message)
        assert done.returncode == status, done.stderr.decode()
        receivers = {"alice"} | ({"bob"} if b"bob@localhost" in message or
                                 "bob@localhost" in args else set())
        if header is None:
            assert "550 No such user here." in done.stderr.decode()
            assert "nothing was sent" in done.stderr.decode()
            receivers = set()
        for user in ("alice", "bob"):
            if user in receivers:
                assert poll(lambda: len(mailbox(srv, user)) == 1), user
                assert header_and_body(mailbox(srv, user)[0]) == (header, body), user
            else:
                assert mailbox(srv, user) == [], user


def test_other_domains_are_queued_from_the_loopback_client(shared_dir):
    # RELAYCLIENTS lists loopback by default: sendmail needs no login for the world.
    with start(shared_dir) as srv:
        done = sendmail(shared_dir, srv, ["friend@elsewhere.example"], b"Subject: s\n\nhi\n")
        assert done.returncode == 0, done.stderr.decode()
        queued = [f for f in (srv.home / "queue").iterdir() if f.is_file()]
        assert len(queued) == 1 and b"Subject: s" in queued[0].read_bytes()
