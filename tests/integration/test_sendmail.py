"""The sendmail command against the real server: a message from standard input arrives in
the mailbox (also when an unprivileged user sends it), a stopped server gives exit status
75 with the reason, and the options cron, mdadm, logwatch and git send-email use; the
calling user recorded and only trusted users choosing the sender; the fields a bare
message gets; root and the role names reaching the postmaster; mailq, -bp, -q and
newaliases."""
import os
import pathlib
import re
import shutil
import subprocess
import tempfile

import pytest

from brevlin import PROGRAM_DIR, Server, free_port, poll
from rundle_support import ScriptedSmtp, bare_root, queue_files, write_entry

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


# What sendmail puts on top of every message: who ran it, on which server, when.
RECEIVED = re.compile(rb"Received: \(from (\S+) uid (\d+)\)\r\n\tby (\S+) \(Brevlin sendmail\);"
                      rb"\r\n\t\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4}\r\n")
DATE = re.compile(rb"(?m)^Date: \w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4}\r\n")
MESSAGE_ID = re.compile(rb"(?m)^Message-ID: <\d{14}\.\d+\.[0-9a-f]{16}@localhost>\r\n")


def sendmail_fields(stored):
    """The user name and uid of the Received field sendmail put first, after the server's
    three trace lines."""
    found = RECEIVED.match(stored.split(b"\r\n", 3)[3])
    assert found, stored[:400]
    return found.group(1).decode(), int(found.group(2))


def header_and_body(stored):
    """A stored message without the server's three trace lines and without the Received,
    Date and Message-ID fields that sendmail adds (each checked here): (header, body)."""
    text = stored.split(b"\r\n", 3)[3]
    sendmail_fields(stored)
    header, _, body = RECEIVED.sub(b"", text, count=1).partition(b"\r\n\r\n")
    header += b"\r\n"
    header, dates = DATE.subn(b"", header, count=1)
    header, ids = MESSAGE_ID.subn(b"", header, count=1)
    assert (dates, ids) == (1, 1), header
    return header[:-2], body


def unprivileged():
    """A command prefix that runs the rest as uid and gid 65534 (nobody), without groups."""
    if os.geteuid() != 0:
        pytest.skip("switching to the user nobody needs root")
    if shutil.which("setpriv"):
        return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    pytest.skip("setpriv is not installed")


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
        assert "cannot reach the mail server (127.0.0.1 port %d: Connection refused" % \
            srv.smtp_port in why
        assert "the message was not sent; try again later" in why


# Each row: the arguments, the message, the exit status, and for each user the header and
# body of the copy that arrives (None: nothing arrives).
# The field sendmail adds to a message without To, Cc or Bcc.
NO_TO = b"To: undisclosed-recipients:;\r\n"

OPTION_ROWS = {
    "t-removes-bcc": (
        ["-t"], b"To: alice@localhost\nBcc: bob@localhost,\n  nobody-else@x.invalid\nSubject: s\n\n"
                b"hi\n",
        0, b"From: root@localhost\r\nTo: alice@localhost\r\nSubject: s", b"hi\r\n"),
    "f-sets-the-sender": (
        ["-f", "robot@example.org", "alice@localhost"], b"Subject: s\n\nhi\n",
        0, b"From: robot@example.org\r\n" + NO_TO + b"Subject: s", b"hi\r\n"),
    "F-names-the-sender": (
        ["-FCron Daemon", "-i", "-B8BITMIME", "-oem", "alice"], b"Subject: s\n\nhi\n",
        0, b'From: "Cron Daemon" <root@localhost>\r\n' + NO_TO + b"Subject: s", b"hi\r\n"),
    "own-from-kept": (
        ["-F", "Ignored", "alice@localhost"], b"From: Me <me@example.org>\n\nhi\n",
        0, NO_TO + b"From: Me <me@example.org>", b"hi\r\n"),
    "recipients-as-arguments": (
        ["alice@localhost", "bob@localhost"], b"Subject: s\n\nhi\n",
        0, b"From: root@localhost\r\n" + NO_TO + b"Subject: s", b"hi\r\n"),
    "double-dash": (
        ["-odi", "--", "alice@localhost"], b"Subject: s\n\nhi\n",
        0, b"From: root@localhost\r\n" + NO_TO + b"Subject: s", b"hi\r\n"),
    "i-keeps-a-lone-dot": (
        ["-i", "alice@localhost"], b"Subject: s\n\na\n.\n..\nb\n",
        0, b"From: root@localhost\r\n" + NO_TO + b"Subject: s", b"a\r\n.\r\n..\r\nb\r\n"),
    "lone-dot-ends-without-i": (
        ["alice@localhost"], b"Subject: s\n\na\n.\nb\n",
        0, b"From: root@localhost\r\n" + NO_TO + b"Subject: s", b"a\r\n"),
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


# Each row: extra settings, the sender options, the envelope sender that arrives, and
# whether sendmail warns that it replaced the sender.
SENDER_ROWS = {
    "other-address-replaced": ({}, ["-f", "postmaster@localhost"], "nobody@localhost", True),
    "r-like-f": ({}, ["-r", "postmaster@localhost"], "nobody@localhost", True),
    "null-sender-replaced": ({}, ["-f", "<>"], "nobody@localhost", True),
    "own-address-kept": ({}, ["-f", "nobody@LOCALHOST"], "nobody@LOCALHOST", False),
    "listed-user-chooses": ({"SENDMAILTRUSTEDUSERS": "daemon, nobody"},
                            ["-f", "postmaster@localhost"], "postmaster@localhost", False),
}


@pytest.mark.parametrize("row", SENDER_ROWS, ids=list(SENDER_ROWS))
def test_only_listed_users_choose_the_sender_and_the_caller_is_recorded(shared_dir, row):
    config, args, arrives, warned = SENDER_ROWS[row]
    as_nobody = unprivileged()
    with Server(shared_dir, config=config, users={"alice": "pw"}, rcpthosts=[]) as srv:
        done = sendmail(shared_dir, srv, args + ["alice@localhost"], b"Subject: s\n\nhi\n",
                        as_user=as_nobody)
        assert done.returncode == 0, done.stderr.decode()
        warning = "may not choose the sender <%s>; sent as <nobody@localhost>" % (
            args[1].strip("<>"))
        assert (warning in done.stderr.decode()) == warned, done.stderr.decode()
        assert poll(lambda: len(mailbox(srv, "alice")) == 1)
        stored = mailbox(srv, "alice")[0]
        assert stored.startswith(b"Return-Path: <%s>\r\n" % arrives.encode())
        assert sendmail_fields(stored) == ("nobody", 65534)
        assert header_and_body(stored)[0].startswith(b"From: %s\r\n" % arrives.encode())


def test_fields_a_message_lacks_are_added_and_its_own_kept(shared_dir):
    with start(shared_dir) as srv:
        done = sendmail(shared_dir, srv, ["alice@localhost"], b"Subject: only a header\n")
        assert done.returncode == 0, done.stderr.decode()
        assert poll(lambda: len(mailbox(srv, "alice")) == 1)
        # All header, no empty line and no body: it stays so.
        assert header_and_body(mailbox(srv, "alice")[0]) == (
            b"From: root@localhost\r\n" + NO_TO + b"Subject: only a header\r\n", b"")

        own = (b"Date: Mon, 1 Jan 2024 10:00:00 +0000\nMessage-ID: <own@example.org>\n"
               b"Cc: bob@localhost\nSubject: s\n\nhi\n")
        done = sendmail(shared_dir, srv, ["-t"], own)
        assert done.returncode == 0, done.stderr.decode()
        assert poll(lambda: len(mailbox(srv, "bob")) == 1)
        stored = mailbox(srv, "bob")[0]
        sendmail_fields(stored)
        text = stored.split(b"\r\n", 3)[3]
        header = RECEIVED.sub(b"", text, count=1).partition(b"\r\n\r\n")[0]
        assert header == b"From: root@localhost\r\n" + own.split(b"\n\n")[0].replace(b"\n", b"\r\n")


def test_root_and_role_names_reach_the_postmaster_unless_an_alias_file_says_otherwise(
        shared_dir):
    with Server(shared_dir, users={"alice": "pw", "postmaster": "pw"}, rcpthosts=[]) as srv:
        def arrived(user, body):
            return [m for m in mailbox(srv, user) if m.endswith(b"\r\n\r\n" + body + b"\r\n")]

        # echo x | sendmail root
        done = subprocess.run([str(shared_dir / "sendmail"), "--root", str(srv.root), "root"],
                              input=b"x\n", capture_output=True, timeout=120)
        assert done.returncode == 0, done.stderr.decode()
        assert poll(lambda: len(arrived("postmaster", b"x")) == 1)

        (srv.home / "local" / "abuse").write_bytes(b"alice\r\n")
        done = sendmail(shared_dir, srv, ["abuse@localhost", "MAILER-DAEMON@localhost",
                                          "hostmaster"], b"Subject: roles\n\nroles\n")
        assert done.returncode == 0, done.stderr.decode()
        assert poll(lambda: len(arrived("postmaster", b"roles")) == 1)
        assert poll(lambda: len(arrived("alice", b"roles")) == 1)


def test_mailq_and_bp_list_the_queue_q_runs_it_and_newaliases_has_nothing_to_do(tmp_path):
    links = tmp_path / "links"
    links.mkdir()
    for name in ("mailq", "newaliases"):
        (links / name).symlink_to(PROGRAM_DIR / "sendmail")
    with ScriptedSmtp() as receiver:
        root = bare_root(tmp_path, {"RELAYHOST": "127.0.0.1:%d" % receiver.port,
                                    "RETRYINTERVAL": "3600"})
        write_entry(root / "tolvane" / "queue", "q1.txt", "alice@local.test",
                    ["bob@remote.test"], b"Subject: later\r\n\r\nbody\r\n")

        def run(*command):
            return subprocess.run([str(c) for c in command], capture_output=True,
                                  stdin=subprocess.DEVNULL, timeout=120)

        for command in ([links / "mailq", "--root", root],
                        [PROGRAM_DIR / "sendmail", "--root", root, "-bp"]):
            done = run(*command)
            assert done.returncode == 0, done.stderr.decode()
            first = done.stdout.decode().splitlines()[0]
            assert first.startswith("q1.txt  age ") and first.endswith(
                " from <alice@local.test>"), first

        done = run(PROGRAM_DIR / "sendmail", "--root", root, "-q")
        assert done.returncode == 0, done.stderr.decode()
        assert [m[1] for m in receiver.messages] == [["bob@remote.test"]]
        assert queue_files(root) == []

    done = run(links / "newaliases")
    assert done.returncode == 0 and b"nothing to do" in done.stdout


def test_q_run_by_root_runs_rundle_as_the_owner_of_the_device_root(shared_dir):
    """Files rundle writes while root asks for a queue run stay the server's user's."""
    if os.geteuid() != 0:
        pytest.skip("needs root")
    root = bare_root(shared_dir, {"RELAYHOST": "127.0.0.1:%d" % free_port(),
                                  "RETRYINTERVAL": "3600"})
    queue = root / "tolvane" / "queue"
    write_entry(queue, "q1.txt", "alice@local.test", ["bob@remote.test"], b"body\r\n")
    for path in [root, *root.rglob("*")]:
        os.chown(path, 65534, 65534)
    done = subprocess.run([str(PROGRAM_DIR / "sendmail"), "--root", str(root), "-q"],
                          capture_output=True, stdin=subprocess.DEVNULL, timeout=120)
    assert done.returncode == 0, done.stderr.decode()
    made = [p for p in queue.iterdir() if p.name.startswith("q1.txt.")]
    assert made, sorted(p.name for p in queue.iterdir())
    assert {(p.stat().st_uid, p.stat().st_gid) for p in made} == {(65534, 65534)}
