"""The ESMTP extensions EHLO offers beside AUTH, STARTTLS and SIZE: PIPELINING (RFC 2920)
with real clients and raw bursts, 8BITMIME (RFC 6152) on MAIL, and the Received field that
names the client's HELO name, address, protocol (RFC 3848), the message and its one
recipient, with the local zone's offset."""
import datetime
import re
import smtplib
import subprocess
import zoneinfo

import pytest

from brevlin import Server, conversation_texts, wait_until
from mail_store import files, loopback_name
from smtp_dialog import SmtpDialog
from tls_support import client_context, tls_server

BOB = "\\tolvane\\local\\bob\\"
OK = "250 Requested mail action okay, completed"
GO_AHEAD = "354 Start mail input; end with <CRLF>.<CRLF>"


def stored(srv, folder=BOB):
    (name,) = wait_until(lambda: files(srv, folder), what="a stored message")
    return name, (srv.path(folder) / name).read_bytes()


@pytest.fixture(scope="module")
def shared_server(tmp_path_factory):
    """One server for the cases that each send one message to bob or carol; conversations
    follow each other from one address, so a worker still closing the last one must not
    count against that address's share of the pool."""
    with Server(tmp_path_factory.mktemp("shared"), users={"bob": "pw", "carol": "pw"},
                config={"MAXCLIENTCONNECTIONS": "0"}) as srv:
        yield srv


def empty_mailboxes(server):
    """Deletes the stored messages of bob and carol: a case's message was stored by the
    time the case read it, so that the next case finds its own message alone."""
    for user in ("bob", "carol"):
        folder = server.home / "local" / user
        for path in folder.iterdir() if folder.exists() else ():
            path.unlink()


@pytest.fixture
def srv(shared_server):
    yield shared_server
    empty_mailboxes(shared_server)


@pytest.fixture(scope="module")
def shared_tls_server(tmp_path_factory):
    srv, cert = tls_server(tmp_path_factory.mktemp("tls"), users={"bob": "pw"},
                           config={"UseSMTPAuthPlain": "Yes", "TLSREQUIREDFORPLAIN": "No",
                                   "MAXCLIENTCONNECTIONS": "0"})
    srv.cert = cert
    with srv:
        yield srv


@pytest.fixture
def tls_srv(shared_tls_server):
    yield shared_tls_server
    empty_mailboxes(shared_tls_server)


def received(message):
    """The Received field's two lines, unfolded into one text."""
    lines = message.split(b"\r\n")
    assert lines[1].startswith(b"Received: from ") and lines[2].startswith(b"    by ")
    return (lines[1] + b" " + lines[2][4:]).decode("latin-1")


def test_ehlo_offers_pipelining_and_8bitmime(tmp_path):
    with Server(tmp_path) as srv, smtplib.SMTP("127.0.0.1", srv.smtp_port, timeout=30) as c:
        c.ehlo("client.example")
        assert c.has_extn("pipelining") and c.has_extn("8bitmime")


def test_swaks_pipelines_a_message(tmp_path):
    with Server(tmp_path, users={"bob": "pw"}) as srv:
        run = subprocess.run(["swaks", "--server", "127.0.0.1:%d" % srv.smtp_port, "--pipeline",
                              "--to", "bob@localhost", "--from", "a@example.org",
                              "--header", "Subject: piped", "--timeout", "60"],
                             capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stdout + run.stderr
        # swaks sends MAIL, RCPT and DATA in one write only when PIPELINING is offered.
        assert "PIPELINING" in run.stdout
        _, message = stored(srv)
        assert b"Subject: piped\r\n" in message


def test_pipelined_group_is_answered_in_order(tmp_path):
    with Server(tmp_path, users={"bob": "pw", "carol": "pw"}) as srv, \
            SmtpDialog(srv.smtp_port) as dialog:
        assert dialog.command("EHLO client.example") == "250 HELP"
        dialog.sock.sendall(b"MAIL FROM:<a@example.org>\r\nRCPT TO:<bob@localhost>\r\n"
                            b"RCPT TO:<nobody@localhost>\r\nRCPT TO:<carol@localhost>\r\n"
                            b"DATA\r\n")
        replies = [dialog.reply()[-1] for _ in range(5)]
        assert replies == [OK, "250 ok", "550 No such user here.", "250 ok", GO_AHEAD]
        # The message, its end, a new transaction and QUIT in one write as well.
        dialog.sock.sendall(b"Subject: group\r\n\r\nbody\r\n.\r\nRSET\r\nNOOP\r\nQUIT\r\n")
        replies = [dialog.reply()[-1] for _ in range(4)]
        assert replies[0].startswith("250 ") and replies[1:3] == [OK, OK]
        assert replies[3] == "221 localhost"
        assert dialog.closed_by_server() and dialog.buffer == b""
        _, message = stored(srv)
        assert message.endswith(b"\r\nSubject: group\r\n\r\nbody\r\n")
        assert len(files(srv, "\\tolvane\\local\\carol\\")) == 1


def test_burst_larger_than_the_read_buffer_gets_one_reply_per_command(tmp_path):
    """300 RCPT lines (about 9 KB, the line buffer holds 1 KB) in one write: every
    command is answered once, in the order sent; the accepted and refused ones alternate,
    so a lost, doubled or swapped line shows."""
    config = {"MAXRECIPIENTS": "5000", "RELAYCLIENTS": "127.0.0.1"}
    commands, want = ["MAIL FROM:<a@example.org>"], [OK]
    for i in range(300):
        if i % 3 == 0:
            commands.append("RCPT TO:<nobody%d@localhost>" % i)
            want.append("550 No such user here.")
        else:
            commands.append("RCPT TO:<r%d@example.net>" % i)
            want.append("250 ok")
    commands += ["RSET", "RCPT TO:<bob@localhost>", "QUIT"]
    want += [OK, "503 Bad sequence of commands. MAIL first.", "221 localhost"]
    with Server(tmp_path, users={"bob": "pw"}, config=config) as srv, \
            SmtpDialog(srv.smtp_port, timeout=60) as dialog:
        assert dialog.command("EHLO client.example") == "250 HELP"
        dialog.sock.sendall("".join(c + "\r\n" for c in commands).encode())
        got = [dialog.reply()[-1] for _ in want]
        assert got == want
        assert dialog.closed_by_server() and dialog.buffer == b""
        # Each line was taken once: the log shows every RCPT line once, none twice.
        def rcpt_lines():
            return [text for text in conversation_texts(srv.full_log_lines())
                    if text.startswith("RCPT TO:")]

        wait_until(lambda: "QUIT" in " ".join(srv.log_lines()) and len(rcpt_lines()) >= 301)
        assert rcpt_lines() == [c for c in commands if c.startswith("RCPT")]


@pytest.mark.parametrize("parameters, reply", [
    (" BODY=8BITMIME", OK),
    (" body=7bit", OK),
    (" SIZE=100 Body=8BitMime", OK),
    (" BODY=BINARYMIME", "501 Syntax error in parameters"),
    (" BODY=8BIT", "501 Syntax error in parameters"),
    (" BODY", "501 Syntax error in parameters"),
], ids=["8bitmime", "7bit", "with-size", "binarymime", "bogus", "bare"])
def test_body_parameter_on_mail(srv, parameters, reply):
    with SmtpDialog(srv.smtp_port) as dialog:
        dialog.command("EHLO client.example")
        assert dialog.command("MAIL FROM:<a@example.org>" + parameters) == reply
        if reply != OK:  # no sender is recorded
            assert dialog.command("RCPT TO:<bob@localhost>").startswith("503 ")
            return
        assert dialog.command("RCPT TO:<bob@localhost>") == "250 ok"
        assert dialog.command("DATA") == GO_AHEAD
        dialog.sock.sendall(b"Subject: caf\xc3\xa9\r\n\r\n\xe9t\xe9\r\n")
        assert dialog.command(".").startswith("250 ")
        _, message = stored(srv)
        assert message.endswith(b"\r\nSubject: caf\xc3\xa9\r\n\r\n\xe9t\xe9\r\n")


@pytest.mark.parametrize("hello, recipients, want_from, want_with, want_for", [
    ("EHLO client.example", ["bob"], "client.example", "ESMTP", "bob@localhost"),
    ("HELO client.example", ["bob", "carol"], "client.example", "SMTP", None),
    (None, ["bob"], "[127.0.0.1]", "SMTP", "bob@localhost"),
    ("EHLO [127.0.0.1]", ["carol"], "[127.0.0.1]", "ESMTP", "carol@localhost"),
    ("EHLO x(y);for<z@example.org>", ["bob"], "[127.0.0.1]", "ESMTP", "bob@localhost"),
    ("EHLO kept.example\r\nRSET", ["bob", "bob"], "kept.example", "ESMTP", "bob@localhost"),
], ids=["ehlo-one-recipient", "helo-two-recipients", "no-hello", "address-literal",
        "unfit-helo", "rset-keeps-helo"])
def test_received_field(srv, hello, recipients, want_from, want_with, want_for):
    with SmtpDialog(srv.smtp_port) as dialog:
        if hello is not None:
            for line in hello.split("\r\n"):
                assert dialog.command(line).startswith("250")
        assert dialog.command("MAIL FROM:<a@example.org>") == OK
        for rcpt in recipients:
            assert dialog.command("RCPT TO:<%s@localhost>" % rcpt) == "250 ok"
        assert dialog.command("DATA") == GO_AHEAD
        assert dialog.command("Subject: trace\r\n\r\nbody\r\n.").startswith("250 ")
        name, message = stored(srv, "\\tolvane\\local\\%s\\" % recipients[0])
    field = received(message)
    want = "Received: from %s (%s [127.0.0.1]) by localhost with %s id %s" % (
        want_from, loopback_name(), want_with, name[:-len(".txt")])
    if want_for:
        want += " for <%s>" % want_for
    assert field.startswith(want + "; "), field
    assert not field.endswith("-0000"), field


@pytest.mark.parametrize("login, starttls, want", [
    (True, True, "ESMTPSA"), (False, True, "ESMTPS"), (True, False, "ESMTPA"),
], ids=["auth-over-tls", "tls", "auth"])
def test_received_field_names_tls_and_auth(tls_srv, login, starttls, want):
    srv = tls_srv
    with smtplib.SMTP("127.0.0.1", srv.smtp_port, timeout=30) as client:
        client.ehlo("client.test")
        if starttls:
            client.starttls(context=client_context(srv.cert))
            client.ehlo("client.test")
        if login:
            client.login("bob", "pw")
        assert client.sendmail("a@example.org", ["bob@localhost"], b"Subject: t\r\n\r\nx\r\n") == {}
        _, message = stored(srv)
    assert re.search(r" by localhost with %s id \S+ for <bob@localhost>; " % want,
                     received(message)), received(message)


@pytest.mark.parametrize("zone", ["UTC", "Europe/Berlin", "America/New_York", "Asia/Kolkata"])
def test_received_date_carries_the_local_offset(tmp_path, monkeypatch, zone):
    monkeypatch.setenv("TZ", zone)
    # Worked out before and after the message, so that a change of summer time in between
    # still matches one of them.
    offsets = set()

    def offset_now():
        text = datetime.datetime.now(zoneinfo.ZoneInfo(zone)).strftime("%z")
        offsets.add(text)

    with Server(tmp_path, users={"bob": "pw"}) as srv:
        offset_now()
        with smtplib.SMTP("127.0.0.1", srv.smtp_port, timeout=30) as client:
            client.sendmail("a@example.org", ["bob@localhost"], b"Subject: t\r\n\r\nx\r\n")
        _, message = stored(srv)
        offset_now()
    zone_text = received(message).rsplit(" ", 1)[-1]
    assert zone_text in offsets, (zone_text, offsets)
