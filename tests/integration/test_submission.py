"""The submission port (SUBMISSIONPORT, STARTTLS) and the implicit-TLS port under the same
rules: AUTH only over TLS, no MAIL before AUTH, a user sends only as one of its own
addresses (in MAIL FROM and in the From field), and a message without Date, Message-ID or
To gets them."""
import base64
import os
import re
import signal
import smtplib

import pytest

from brevlin import free_port, poll
from smtp_dialog import SmtpDialog
from test_dkim_intake import keygen, published_records, verifies
from tls_support import client_context, make_certificate, tls_server

USERS = {"bob": "bob-pw", "carol": "carol-pw"}
NOT_OWNED = "553 5.7.1 Sender address not owned by user."


def mailbox(srv, user):
    return sorted((srv.home / "local" / user).glob("*.txt"))


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """One certificate for the module's servers."""
    return make_certificate(tmp_path_factory.mktemp("pki"))


def start_server(folder, pki):
    srv, cert = tls_server(folder, users=USERS, implicit=True, rcpthosts=["accepted.example"],
                           # Conversations follow each other from one address: a worker
                           # still closing the last must not count against its share.
                           config={"SUBMISSIONPORT": str(free_port()), "UseSMTPAuthPlain": "Yes",
                                   "UseSMTPAuthLogin": "Yes", "MAXCLIENTCONNECTIONS": "0"},
                           pki=pki)
    srv.cert = cert
    srv.submission_port = int(srv.config["SUBMISSIONPORT"])
    srv.smtps_port = int(srv.config["SMTPSPORT"])
    return srv


@pytest.fixture(scope="module")
def shared_server(tmp_path_factory, pki):
    srv = start_server(tmp_path_factory.mktemp("shared"), pki)
    yield srv
    srv.close()


@pytest.fixture
def server(shared_server):
    """The module's server for cases that leave nothing behind: after each, the mailboxes
    are emptied (every message was stored by the time the case read it) and the sender
    file removed."""
    yield shared_server
    for user in USERS:
        for path in mailbox(shared_server, user):
            path.unlink()
    (shared_server.home / "senderaddresses.txt").unlink(missing_ok=True)


@pytest.fixture
def own_server(tmp_path, pki):
    """A server of the case's own, for cases that load keys or change settings."""
    srv = start_server(tmp_path, pki)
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


# Each port once, with an owned, a listed and a refused address; every other form of
# sender is a row of the unit table of SenderOwnedBy (tests/smtp/submission_rules_test.cc).
@pytest.mark.parametrize("port, sender, want", [
    ("submission", "bob@localhost", 250),
    ("smtps", "<bob.extra@work.example>", 250),  # listed for bob in the sender file
    ("smtps", "carol@localhost", 553),
], ids=["submission-own", "smtps-listed", "smtps-other-user"])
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
    (b"Subject: bare\r\n\r\nbody\r\nDate: not a header\r\n", ["date", "id", "to"]),
    (b"Date: Mon, 1 Jan 2024 10:00:00 +0100\r\nTo: carol@localhost\r\n\r\nbody\r\n",
     ["id"]),
    (b"Message-ID: <own@client.test>\r\nBcc: carol@localhost\r\n\r\nbody\r\n", ["date"]),
    (b"date: Mon, 1 Jan 2024 10:00:00 +0100\r\nMESSAGE-ID:\r\n <own@client.test>\r\n"
     b"cc: carol@localhost\r\n\r\nbody\r\n", []),
    (b"Subject: header only\r\n", ["date", "id", "to"]),
    (b"\r\nno header at all\r\n", ["date", "id", "to"]),
    (b"Subject: x\r\nnot a field\r\n", ["date", "id", "to"]),
], ids=["none", "date", "message-id", "all-folded", "header-only", "empty-header",
        "ended-by-a-non-field"])
def test_missing_date_message_id_and_to_are_added(server, message, added):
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
                "id": rb"Message-ID: <[^@<>\s]+@localhost>\r\n",
                "to": rb"To: undisclosed-recipients:;\r\n"}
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


def sign_for(srv, *domains):
    """Keys for `domains` made with the server's own key generation and loaded (SIGHUP);
    returns the records to publish, for python3-dkim."""
    records = {}
    for domain in domains:
        made = keygen(srv, domain, "s1")
        assert made.returncode == 0, made.stderr
        records.update(published_records(made.stdout))
    mark = len(srv.log_lines())
    srv.proc.send_signal(signal.SIGHUP)
    srv.wait_log("DKIM signing for " + " ".join(domains) + ".", start=mark)
    return records


def submit_raw(srv, header_from, subject, port=None, login=True, rest=b"\r\nbody\r\n"):
    """One message from bob@localhost to carol@localhost with the From field given (none when
    None); returns the reply to its final "."."""
    context = client_context(srv.cert)
    if port is None:
        smtp = SmtpDialog(srv.smtps_port, timeout=30, context=context)
    else:
        smtp = SmtpDialog(port, timeout=30)
    with smtp:
        assert smtp.command("EHLO client.test").startswith("250 ")
        if login:
            assert smtp.command("AUTH PLAIN " + base64.b64encode(b"\0bob\0bob-pw").decode()) \
                .startswith("235 ")
        assert smtp.command("MAIL FROM:<bob@localhost>").startswith("250 ")
        assert smtp.command("RCPT TO:<carol@localhost>") == "250 ok"
        assert smtp.command("DATA").startswith("354 ")
        head = b"" if header_from is None else b"From: " + header_from.encode() + b"\r\n"
        smtp.send(head + b"Subject: " + subject.encode() + b"\r\n" + rest + b".")
        return smtp.reply()[-1]


def stored_with_subject(srv, subject):
    def find():
        for path in mailbox(srv, "carol"):
            data = path.read_bytes()
            if b"\r\nSubject: " + subject.encode() + b"\r\n" in data:
                return data
        return None
    return poll(find)


# The From field of a logged-in user's message: what the server does with it.
FROM_TABLE = [
    ("own", "Bob <bob@localhost>", "localhost"),
    ("sender-file", "bob.extra@work.example", "work.example"),
    ("sender-file-domain", "Sales <sales@work.example>", "work.example"),
    ("below-sender-file-domain", "x@sub.work.example", 553),
    ("several-own", "bob@localhost, bob@accepted.example", "unsigned"),
    ("other-user", "carol@localhost", 553),
    ("other-keyed-domain", "Boss <ceo@other.example>", 553),
    ("own-address-as-name", '"bob@localhost" <carol@localhost>', 553),
    ("own-address-unquoted", "bob@localhost <carol@localhost>", 553),
    ("own-address-as-comment", "carol@localhost (bob@localhost)", 553),
    ("other-address-as-name", '"ceo@other.example" <bob@localhost>', 553),
    ("one-of-several-not-own", "bob@localhost, carol@localhost", 553),
    ("unreadable", "<bob@localhost", 553),
]


def test_from_field_must_name_the_users_own_addresses(own_server):
    server = own_server
    (server.home / "senderaddresses.txt").write_bytes(b"bob bob.extra@work.example\r\n"
                                                      b"bob @work.example\r\n")
    records = sign_for(server, "localhost", "work.example", "other.example")
    for name, header_from, want in FROM_TABLE:
        reply = submit_raw(server, header_from, name)
        if want == 553:
            assert reply.startswith("553 5.7.1 "), (name, reply)
            continue
        assert reply.startswith("250 "), (name, reply)
        stored = stored_with_subject(server, name)
        if want == "unsigned":
            assert b"DKIM-Signature:" not in stored, name
            server.wait_log("dkim status=unsigned (the From field does not hold exactly one")
        else:
            assert b" d=" + want.encode() + b";" in stored, name
            assert verifies(stored, records), name
    # A refusal is named in the log; nothing of the refused messages is kept.
    server.wait_log("reject stage=DATA from=<bob@localhost>")
    server.wait_log("Message refused: From <carol@localhost> not owned by user bob.")
    assert len(mailbox(server, "carol")) == 4
    assert os.listdir(server.home / "tmp") == []

    # A header-only message is signed too, with the fields it lacked under the signature.
    assert submit_raw(server, "bob@localhost", "header only", rest=b"").startswith("250 ")
    stored = stored_with_subject(server, "header only")
    head = stored[stored.index(b"From: bob@localhost"):]
    assert re.fullmatch(rb"From: bob@localhost\r\nSubject: header only\r\nDate: [^\r]+\r\n"
                        rb"Message-ID: <[^@>]+@localhost>\r\nTo: undisclosed-recipients:;\r\n",
                        head), head
    assert verifies(stored, records)
    signature = stored[stored.index(b"DKIM-Signature:"):stored.index(b"From: ")]
    assert all(name in signature for name in (b"date", b"message-id", b"to"))


def test_from_rule_by_port_and_policy(own_server):
    server = own_server
    records = sign_for(server, "localhost")
    # Port 25 after AUTH: the same rule.
    assert submit_raw(server, "carol@localhost", "port 25 login",
                      port=server.smtp_port).startswith("553 5.7.1 ")
    # Port 25 without a login from a relay client (the local programs): signed as before.
    assert submit_raw(server, "carol@localhost", "port 25 relay", port=server.smtp_port,
                      login=False).startswith("250 ")
    assert verifies(stored_with_subject(server, "port 25 relay"), records)

    # The admin lets such messages through unsigned.
    server.write_config(dict(server.config, HEADERFROMPOLICY="unsigned"))
    mark = len(server.log_lines())
    server.proc.send_signal(signal.SIGHUP)
    server.wait_log("settings reloaded.", start=mark)
    assert submit_raw(server, "carol@localhost", "let through").startswith("250 ")
    stored = stored_with_subject(server, "let through")
    assert b"DKIM-Signature:" not in stored
    server.wait_log("dkim status=unsigned (From <carol@localhost> not owned by user bob)",
                    start=mark)
    # No key for the From domain: unsigned, and the line says why.
    assert submit_raw(server, "bob@accepted.example", "no key").startswith("250 ")
    assert b"DKIM-Signature:" not in stored_with_subject(server, "no key")
    server.wait_log("dkim status=unsigned domain=accepted.example (no key for the From domain)")
