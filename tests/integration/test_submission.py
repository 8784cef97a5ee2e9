"""The submission port (SUBMISSIONPORT, STARTTLS) and the implicit-TLS port under the same
rules: AUTH only over TLS, no MAIL before AUTH, a user sends only as one of its own
addresses, and a message without Date or Message-ID gets them."""
import base64
import re
import smtplib

import pytest

from brevlin import free_port, poll
from smtp_dialog import SmtpDialog
from tls_support import client_context, tls_server

USERS = {"bob": "bob-pw", "carol": "carol-pw"}
NOT_OWNED = "553 5.7.1 Sender address not owned by user."


def mailbox(srv, user):
    return sorted((srv.home / "local" / user).glob("*.txt"))


@pytest.fixture
def server(tmp_path):
    srv, cert = tls_server(tmp_path, users=USERS, implicit=True, rcpthosts=["accepted.example"],
                           # Conversations follow each other from one address: a worker
                           # still closing the last must not count against its share.
                           config={"SUBMISSIONPORT": str(free_port()), "UseSMTPAuthPlain": "Yes",
                                   "UseSMTPAuthLogin": "Yes", "MAXCLIENTCONNECTIONS": "0"})
    srv.cert = cert
    srv.submission_port = int(srv.config["SUBMISSIONPORT"])
    srv.smtps_port = int(srv.config["SMTPSPORT"])
    yield srv
    srv.close()


def submit(srv, sender, recipients, message, user="bob", password="bob-pw"):
    with smtplib.SMTP("127.0.0.1", srv.submission_port, timeout=30) as client:
        client.ehlo("client.test")
        client.starttls(context=client_context(srv.cert))
        client.ehlo("client.test")
        client.login(user, password)
        return client.sendmail(sender, recipients, message)


def test_smtplib_sends_through_the_submission_port(server):
    assert server.wait_log("SUBMISSION Listen started.")
    with smtplib.SMTP("127.0.0.1", server.submission_port, timeout=30) as client:
        client.ehlo("client.test")
        # No login in the clear, whatever the mechanism.
        assert client.has_extn("starttls") and not client.has_extn("auth")
        assert client.docmd("AUTH CRAM-MD5")[0] == 538
        assert client.docmd("AUTH PLAIN", base64.b64encode(b"\0bob\0bob-pw").decode())[0] == 538
        assert client.docmd("MAIL FROM:<bob@localhost>") == \
            (530, b"5.7.0 Authentication required.")
        client.starttls(context=client_context(server.cert))
        client.ehlo("client.test")
        assert client.esmtp_features["auth"].split() == ["PLAIN", "LOGIN", "CRAM-MD5"]
        assert client.docmd("MAIL FROM:<bob@localhost>")[0] == 530
        client.login("bob", "bob-pw")
        # An authenticated user relays.
        refused = client.sendmail("bob@localhost", ["carol@localhost", "x@elsewhere.org"],
                                  b"Subject: hi\r\n\r\nhello\r\n")
        assert refused == {}
    assert poll(lambda: mailbox(server, "carol"))


@pytest.mark.parametrize("sender, want", [
    ("bob@localhost", 250),
    ("BOB@LocalHost", 250),
    ("bob", 250),  # a bare name is bob@ME
    ("bob@accepted.example", 250),
    ("bob.extra@work.example", 250),  # listed for bob in the sender file
    ("<bob.extra@work.example>", 250),
    ("carol@localhost", 553),
    ("carol.extra@work.example", 553),  # listed for carol only
    ("bob@elsewhere.org", 553),
    ("bob@sub.accepted.example", 553),
    ("", 553),  # users send no bounces
], ids=["own", "letter-case", "bare-name", "accepted-domain", "listed", "listed-brackets",
        "other-user", "other-users-listed", "foreign-domain", "below-accepted", "null-sender"])
@pytest.mark.parametrize("port", ["submission", "smtps"])
def test_sender_must_be_the_users_own(server, port, sender, want):
    (server.home / "senderaddresses.txt").write_bytes(
        b"# extra sender addresses\r\n"
        b"bob  bob.extra@work.example\r\n"
        b"carol carol.extra@work.example <c@work.example>\r\n")
    context = client_context(server.cert)
    if port == "submission":
        smtp = SmtpDialog(server.submission_port, timeout=30)
        assert smtp.command("EHLO client.test").startswith("250 ")
        assert smtp.command("STARTTLS").startswith("220 ")
        smtp.start_tls(context)
    else:
        smtp = SmtpDialog(server.smtps_port, timeout=30, context=context)
    with smtp:
        assert smtp.command("EHLO client.test").startswith("250 ")
        assert smtp.command("MAIL FROM:<bob@localhost>") == "530 5.7.0 Authentication required."
        assert smtp.command("AUTH PLAIN " + base64.b64encode(b"\0bob\0bob-pw").decode()) == \
            "235 Authentication successful"
        address = sender if sender.startswith("<") else f"<{sender}>"
        reply = smtp.command(f"MAIL FROM:{address}")
        if want == 553:
            assert reply == NOT_OWNED
            assert smtp.command("RCPT TO:<carol@localhost>").startswith("503 ")
        else:
            assert reply.startswith("250 ")
            assert smtp.command("RCPT TO:<x@elsewhere.org>") == "250 ok"


def test_sender_file_missing_lists_nothing(server):
    with pytest.raises(smtplib.SMTPSenderRefused) as refused:
        submit(server, "bob.extra@work.example", ["carol@localhost"], b"Subject: x\r\n\r\nx\r\n")
    assert refused.value.smtp_code == 553
    assert submit(server, "bob@localhost", ["carol@localhost"], b"Subject: x\r\n\r\nx\r\n") == {}


@pytest.mark.parametrize("message, added", [
    (b"Subject: bare\r\n\r\nbody\r\nDate: not a header\r\n", ["date", "id"]),
    (b"Date: Mon, 1 Jan 2024 10:00:00 +0100\r\nSubject: dated\r\n\r\nbody\r\n", ["id"]),
    (b"Message-ID: <own@client.test>\r\nSubject: x\r\n\r\nbody\r\n", ["date"]),
    (b"date: Mon, 1 Jan 2024 10:00:00 +0100\r\nMESSAGE-ID:\r\n <own@client.test>\r\n"
     b"Subject: both\r\n\r\nbody\r\n", []),
    (b"Subject: header only\r\n", ["date", "id"]),
    (b"\r\nno header at all\r\n", ["date", "id"]),
    (b"Subject: x\r\nnot a field\r\n", ["date", "id"]),
], ids=["neither", "date", "message-id", "both-folded", "header-only", "empty-header",
        "ended-by-a-non-field"])
def test_missing_date_and_message_id_are_added(server, message, added):
    submit(server, "bob@localhost", ["carol@localhost"], message)
    stored = poll(lambda: mailbox(server, "carol"))[0].read_bytes()
    # The client's bytes stay as they came; the added fields close its header section.
    if message.startswith(b"\r\n"):
        cut = 0
    elif b"\r\nnot a field" in message:
        cut = message.index(b"not a field")
    else:
        cut = message.find(b"\r\n\r\n") + 2 if b"\r\n\r\n" in message else len(message)
    patterns = {"date": rb"Date: \w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4}\r\n",
                "id": rb"Message-ID: <[^@<>\s]+@localhost>\r\n"}
    want = re.escape(message[:cut]) + b"".join(patterns[a] for a in added) + \
        re.escape(message[cut:]) + rb"\Z"
    assert re.search(b"\r\n" + want, stored), stored


def test_message_ids_differ(server):
    for _ in range(2):
        submit(server, "bob@localhost", ["carol@localhost"], b"Subject: x\r\n\r\nx\r\n")
    stored = poll(lambda: (lambda m: m if len(m) == 2 else None)(mailbox(server, "carol")))
    ids = {re.search(rb"Message-ID: <[^>]+>", f.read_bytes()).group(0) for f in stored}
    assert len(ids) == 2


def test_port_25_keeps_its_rules(server):
    # No login asked for, and a message stored as it came.
    with SmtpDialog(server.smtp_port) as smtp:
        assert smtp.command("MAIL FROM:<anyone@example.org>").startswith("250 ")
        assert smtp.command("RCPT TO:<carol@localhost>") == "250 ok"
        assert smtp.command("DATA").startswith("354 ")
        smtp.send(b"Subject: plain\r\n\r\nhello\r\n.")
        assert smtp.reply()[-1].startswith("250 ")
    stored = poll(lambda: mailbox(server, "carol"))[0].read_bytes()
    assert stored.endswith(b"\r\nSubject: plain\r\n\r\nhello\r\n")
    assert b"Message-ID:" not in stored and b"\r\nDate:" not in stored
