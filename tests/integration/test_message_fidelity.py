"""A stored message is exactly what the client sent, against the real tolvane: NUL, DEL and
lines of any length inside DATA, what ends DATA, overlong command lines, the log of a
transfer, and a delivery onto a full file system (a small tmpfs mounted by the test)."""
import contextlib
import os
import socket
import subprocess

import pytest

from brevlin import Server, queued_id
from mail_store import files, server_program, split_trace
from smtp_dialog import SmtpDialog

SENDER = "a@example.org"
OK250 = "250 Requested mail action okay, completed"
STORAGE_FULL = "452 Insufficient system storage."
BOB = "\\tolvane\\local\\bob\\"


@pytest.fixture(scope="module")
def srv(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("fidelity")
    with Server(tmp, users={"bob": "pw"}, program=server_program(tmp)) as server:
        yield server


def open_data(dialog, recipients=("bob@localhost",)):
    assert dialog.command("MAIL FROM:<%s>" % SENDER).startswith("250")
    for rcpt in recipients:
        assert dialog.command("RCPT TO:<%s>" % rcpt) == "250 ok", rcpt
    assert dialog.command("DATA").startswith("354")


def stored_body(srv, before):
    """The body of the one message that reached bob since `before` (a list of names)."""
    (name,) = set(files(srv, BOB)) - set(before)
    return name, split_trace((srv.path(BOB) / name).read_bytes(), SENDER)


class RawPop3:
    """RETR and TOP read as raw bytes: no client library limits the line length."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.buf = b""
        assert self.line().startswith(b"+OK")

    def line(self):
        while b"\r\n" not in self.buf:
            data = self.sock.recv(65536)
            assert data, "closed by the server"
            self.buf += data
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def cmd(self, text):
        self.sock.sendall(text.encode("latin-1") + b"\r\n")
        return self.line().decode("latin-1")

    def lines(self):
        """The lines of a multi-line answer up to its "."."""
        out = []
        while (line := self.line().decode("latin-1")) != ".":
            out.append(line)
        return out

    def multiline(self, text):
        """The answer's bytes between its "+OK" line and ".", dot-stuffing undone."""
        assert self.cmd(text).startswith("+OK"), text
        while (b"\r\n" + self.buf).find(b"\r\n.\r\n") < 0:
            data = self.sock.recv(65536)
            assert data, "closed inside a multi-line answer"
            self.buf += data
        end = (b"\r\n" + self.buf).find(b"\r\n.\r\n")
        data, self.buf = self.buf[:end], self.buf[end + 3:]
        lines = [part + b"\r\n" for part in data.split(b"\r\n")[:-1]]
        return b"".join(line[1:] if line.startswith(b".") else line for line in lines)

    def close(self):
        self.sock.close()


# Each row: the bytes sent after DATA (without the final "."), and the body that must be
# stored. Lines of 999 to 1022 characters and more were cut or dropped the connection.
BODY_ROWS = [
    ("NUL stored as it came",
     [b"line1 before\0after\r\nline2\r\nline3\r\n", b"line4\r\n"],
     b"line1 before\0after\r\nline2\r\nline3\r\nline4\r\n"),
    ("NUL beside the dot and the line end",
     [b"a\r\n\0.\r\n.\0\r\n\0\r\n\0", b"\r\n..\0\r\n"],
     b"a\r\n\0.\r\n.\0\r\n\0\r\n\0\r\n.\0\r\n"),
    ("DEL kept in the body", [b"Subject: del\r\n\r\na\x7fb\x7f\r\n"],
     b"Subject: del\r\n\r\na\x7fb\x7f\r\n"),
    ("999 characters", [b"y" * 999 + b"\r\n"], b"y" * 999 + b"\r\n"),
    ("1022 characters", [b"z" * 1022 + b"\r\n"], b"z" * 1022 + b"\r\n"),
    ("1,500 characters", [b"Subject: long\r\n\r\n" + b"p" * 1500 + b"\r\nafter\r\n"],
     b"Subject: long\r\n\r\n" + b"p" * 1500 + b"\r\nafter\r\n"),
    ("5,000 characters, dot-stuffed, CR inside",
     [b"Subject: longer\r\n\r\n.." + b"q\r" * 2500 + b"\r\n..\r\n"],
     b"Subject: longer\r\n\r\n." + b"q\r" * 2500 + b"\r\n.\r\n"),
]


@pytest.mark.parametrize("segments, want", [row[1:] for row in BODY_ROWS],
                         ids=[row[0] for row in BODY_ROWS])
def test_message_is_stored_and_retrieved_as_sent(srv, segments, want):
    before = files(srv, BOB)
    with SmtpDialog(srv.smtp_port) as dialog:
        open_data(dialog)
        for segment in segments:
            dialog.sock.sendall(segment)
        assert queued_id(dialog.command("."))
        assert dialog.command("NOOP").startswith("250")
    name, body = stored_body(srv, before)
    assert body == want

    pop = RawPop3(srv.pop3_port)
    try:
        assert pop.cmd("USER bob") == "+OK bob"
        assert pop.cmd("PASS pw").startswith("+OK")
        assert pop.cmd("UIDL").startswith("+OK")
        (number,) = [int(line.split()[0]) for line in pop.lines() if line.split()[1] == name]
        whole = (srv.path(BOB) / name).read_bytes()
        assert pop.multiline("RETR %d" % number) == whole
        # TOP with every body line is the whole message too.
        assert pop.multiline("TOP %d %d" % (number, whole.count(b"\n"))) == whole
        assert pop.cmd("QUIT") == "+OK bye."
    finally:
        pop.close()


# What a client may put where a relay would see no end of the data: NUL, DEL, a bare CR or a
# bare LF beside the "." line. Only CR LF "." CR LF ends the data, so each of these stays
# inside the first message, and a second transaction sent behind it is message text too.
SMUGGLED = (b"MAIL FROM:<ceo@localhost>\r\nRCPT TO:<bob@localhost>\r\nDATA\r\n"
            b"Subject: SMUGGLED\r\n\r\nx\r\n")
FALSE_ENDS = [
    ("NUL before the dot", b"\r\n\0.\r\n"),
    ("NUL after the dot", b"\r\n.\0\r\n"),
    ("NUL inside the second line end", b"\r\n.\r\0\n"),
    ("NUL inside the first line end", b"\r\r\0\n.\r\n"),
    ("NUL inside both line ends", b"\r\0\n.\r\0\n"),
    ("bare LF", b"\n.\n"),
    ("bare LF before the dot", b"\n.\r\n"),
    ("bare LF after the dot", b"\r\n.\n"),
    ("bare CR", b"\r.\r"),
    ("DEL after the dot", b"\r\n.\x7f\r\n"),
    ("DEL before the dot", b"\r\n\x7f.\r\n"),
    ("DEL inside the first line end", b"\r\x7f\n.\r\n"),
]


@pytest.mark.parametrize("false_end", [row[1] for row in FALSE_ENDS],
                         ids=[row[0] for row in FALSE_ENDS])
def test_only_crlf_dot_crlf_ends_the_data(srv, false_end):
    before = files(srv, BOB)
    sent = b"Subject: first\r\n\r\nbody" + false_end + SMUGGLED
    with SmtpDialog(srv.smtp_port) as dialog:
        open_data(dialog)
        dialog.sock.sendall(sent + b".\r\n")  # in one write, as a smuggling client does
        (reply,) = dialog.reply()
        assert queued_id(reply), reply
        # One reply for the one message: the next reply is the one to QUIT.
        assert dialog.command("QUIT").startswith("221")
    new = sorted(set(files(srv, BOB)) - set(before))
    assert len(new) == 1, new
    body = split_trace((srv.path(BOB) / new[0]).read_bytes(), SENDER)
    assert body == sent, "stored exactly as sent, the smuggled text inside the first message"
    for name in files(srv, BOB):
        stored = (srv.path(BOB) / name).read_bytes()
        assert b"\r\nSubject: SMUGGLED" not in stored.split(b"\r\n\r\n")[0], name


def test_nul_in_a_command_line_is_dropped_and_answered(srv):
    with SmtpDialog(srv.smtp_port) as dialog:
        assert dialog.command("MAIL FROM:<%s>" % SENDER).startswith("250")
        assert dialog.command(b"RCPT TO:<bob@local\0host>") == "250 ok"
        assert dialog.command(b"\0RSET") == "250 Requested mail action okay, completed"


@pytest.mark.parametrize("length", [999, 1200, 5000])
def test_overlong_command_line_is_refused_and_the_conversation_goes_on(srv, length):
    with SmtpDialog(srv.smtp_port) as dialog:
        assert dialog.command("NOOP " + "n" * (length - 5)) == "500 Line too long."
        assert dialog.command("NOOP").startswith("250")
        assert dialog.command("QUIT").startswith("221")
    pop = RawPop3(srv.pop3_port)
    try:
        assert pop.cmd("NOOP " + "n" * (length - 5)) == "-ERR line too long."
        assert pop.cmd("NOOP") == "+OK "
    finally:
        pop.close()


def test_log_holds_commands_and_counts_but_no_message_line(srv):
    start = len(srv.log_lines())
    lines = [b"Subject: secret-subject-7f3a", b"", b"secret-body-7f3a", b"..secret-dot-7f3a"]
    with SmtpDialog(srv.smtp_port) as dialog:
        open_data(dialog)
        dialog.sock.sendall(b"".join(line + b"\r\n" for line in lines))
        assert queued_id(dialog.command("."))
    sent = sum(len(line) + 2 for line in lines)
    srv.wait_log("DATA: 4 lines, %d bytes." % sent, start=start)
    logged = srv.log_lines()[start:]
    assert any(line.endswith("RSMTP: MAIL FROM:<%s>" % SENDER) for line in logged)
    assert any(line.endswith("RSMTP: DATA") for line in logged)
    assert not [line for line in logged if "7f3a" in line]


# --- a full file system ---------------------------------------------------------------

@contextlib.contextmanager
def small_tmpfs(path, options):
    """A tmpfs mounted over `path` for the block; skips the test when mounting is not
    permitted here."""
    path.mkdir(parents=True, exist_ok=True)
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(path)],
                            capture_output=True, text=True)
    if result.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + (result.stderr.strip() or "mount failed"))
    try:
        yield path
    finally:
        if subprocess.run(["umount", str(path)]).returncode != 0:
            subprocess.run(["umount", "-l", str(path)])


# Where storage runs out: bob's mailbox folder (bytes or inodes), or the spool folder that
# holds the message while it is received.
@pytest.mark.parametrize("folder, options", [
    ("local/bob", "size=16k"),
    ("local/bob", "nr_inodes=1"),
    ("tmp", "size=16k"),
], ids=["mailbox-bytes", "mailbox-inodes", "spool-bytes"])
def test_delivery_onto_a_full_file_system_is_a_temporary_failure(tmp_path, folder, options):
    root = tmp_path / "root" / "tolvane"
    with small_tmpfs(root / folder, options + ",mode=0700"):
        with Server(tmp_path, users={"bob": "pw", "carol": "pw"},
                    program=server_program(tmp_path)) as srv, \
                SmtpDialog(srv.smtp_port) as dialog:
            open_data(dialog, ("carol@localhost", "bob@localhost"))
            body = b"".join(b"%05d " % i + b"m" * 90 + b"\r\n" for i in range(400))
            dialog.sock.sendall(b"Subject: too big for the room\r\n\r\n" + body)
            assert dialog.command(".") == STORAGE_FULL
            # The conversation goes on, and nothing of the message is left anywhere.
            assert dialog.command("NOOP").startswith("250")
            for name in ("local/bob", "local/carol", "tmp"):
                assert os.listdir(root / name) == [], name
            srv.wait_log("DATA: 402 lines")


def test_pop3_user_can_fetch_and_delete_with_no_inode_left(tmp_path):
    """No file can be made anywhere (the whole device root is a tmpfs without a free inode):
    the mailbox lock file cannot be made, yet the user logs in, fetches and deletes mail, and
    QUIT commits, which frees room."""
    with small_tmpfs(tmp_path / "root", "nr_inodes=64,size=4m,mode=0700"):
        with Server(tmp_path, users={"bob": "pw"}, program=server_program(tmp_path)) as srv:
            message = b"Subject: kept\r\n\r\nline\0with NUL\r\n.dot\r\n"
            (srv.path(BOB) / "00000001-20240101-000000-000.txt").write_bytes(message)
            filler = tmp_path / "root" / "filler"
            filler.mkdir()
            with pytest.raises(OSError):
                for n in range(1000):
                    (filler / str(n)).write_bytes(b"")
            start = len(srv.log_lines())
            pop = RawPop3(srv.pop3_port)
            try:
                assert pop.cmd("USER bob") == "+OK bob"
                assert pop.cmd("PASS pw") == "+OK bob logged in(127.0.0.1)."
                assert pop.multiline("RETR 1") == message
                assert pop.cmd("DELE 1") == "+OK message deleted."
                assert pop.cmd("QUIT") == "+OK bye."
            finally:
                pop.close()
            assert files(srv, BOB) == []
            line = srv.wait_log("POP3: no lock file for bob (", start=start)
            assert line.startswith("<20>") and "No space left on device" in line, line
            assert not srv.path("\\tolvane\\tmp\\bob.lock").exists()
