"""DKIM signing at intake: `tolvane --dkim-keygen` writes a key, the table line and the
records to publish; a message from a client that may relay is signed before it is stored,
so the copy rundle delivers verifies at the receiver (python3-dkim) with the printed record;
mail from the internet is not signed; a key the server refuses is named at start and its
domain's mail goes out unsigned with an error line."""
import os
import re
import signal
import smtplib
import stat
import subprocess

import dkim

from brevlin import Server, poll, server_program
from rundle_support import ScriptedSmtp

# No client address may relay and no POP3 gate: only a login opens relaying.
CLOSED = {"ME": "local.test", "RELAYCLIENTS": "192.0.2.1", "POPBEFORESMTP": "Off",
          "UseSMTPAuthPlain": "Yes"}

MESSAGE = (b"From: Alice <alice@local.test>\r\nTo: bob@remote.test\r\n"
           b"Subject: signed at intake\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\n"
           b"Message-ID: <one@local.test>\r\n\r\nHello Bob,\r\n\r\n.dotted line\r\n"
           b"  trailing blanks  \r\n\r\n\r\n")


def keygen(srv, *args):
    return subprocess.run([str(srv.program), "--root", str(srv.root), "--dkim-keygen", *args],
                          capture_output=True, text=True, timeout=120)


def published_records(output):
    """{name: text} of the TXT records keygen printed, strings joined."""
    records = {}
    for line in output.splitlines():
        match = re.fullmatch(r"(\S+) IN TXT ((?:\"[^\"]*\" ?)+)", line)
        if match:
            records[match.group(1)] = "".join(re.findall(r"\"([^\"]*)\"", match.group(2)))
    return records


def unstuffed(data):
    """The message a receiver stores: the receiver records the data as sent, dot-stuffed."""
    return b"\r\n".join(line[1:] if line.startswith(b"..") else line
                        for line in data.split(b"\r\n"))


def verifies(message, records):
    def dnsfunc(name, timeout=5):
        return records.get(name.decode().rstrip("."), "").encode()
    return dkim.verify(message, dnsfunc=dnsfunc)


def start(tmp_path, receiver, **extra):
    config = dict(CLOSED, RELAYHOST="127.0.0.1:%d" % receiver.port, **extra)
    return Server(tmp_path, config=config, users={"alice": "pw", "postmaster": "pw"},
                  program=server_program(tmp_path, real_rundle=True), start=False)


def test_keygen_then_submitted_mail_arrives_signed_and_internet_mail_does_not(tmp_path):
    with ScriptedSmtp() as receiver, start(tmp_path, receiver) as srv:
        made = keygen(srv, "Local.Test", "sel1")
        assert made.returncode == 0, made.stderr
        key = srv.path("\\tolvane\\dkim\\local.test.sel1.key")
        assert stat.S_IMODE(key.stat().st_mode) == 0o600
        assert srv.path("\\tolvane\\dkimkeys.txt").read_bytes() == \
            b"local.test sel1 \\tolvane\\dkim\\local.test.sel1.key\r\n"
        records = published_records(made.stdout)
        assert records["local.test"] == "v=spf1 mx -all"
        assert records["_dmarc.local.test"] == \
            "v=DMARC1; p=none; rua=mailto:postmaster@local.test"
        assert records["sel1._domainkey.local.test"].startswith("v=DKIM1; k=rsa; p=")
        # The RSA record is longer than one TXT string: it is printed in pieces of 255.
        assert re.search(r'"[^"]{255}" "', made.stdout), made.stdout
        # A second key of the same name is refused; the first stays.
        again = keygen(srv, "local.test", "sel1")
        assert again.returncode == 1 and "local.test.sel1.key" in again.stderr
        assert keygen(srv, "../evil", "sel1").returncode == 1

        srv.start()
        srv.wait_log("DKIM signing for local.test.")
        with smtplib.SMTP("127.0.0.1", srv.smtp_port, timeout=30) as client:
            client.login("alice", "pw")
            client.sendmail("alice@local.test", ["bob@remote.test", "alice@local.test"], MESSAGE)
        assert poll(lambda: receiver.messages, timeout=90), srv.log_lines()
        data = unstuffed(receiver.messages[0][2])
        assert data.count(b"DKIM-Signature:") == 1
        # Below the server's Received field, above the message as sent.
        assert data.index(b"Received: from ") < data.index(b"DKIM-Signature:")
        assert data.endswith(MESSAGE)
        assert b" d=local.test;" in data and b" s=sel1;" in data
        assert verifies(data, records)
        assert not verifies(data.replace(b"Hello Bob", b"Hello Rob"), records)
        # The local copy carries the same signature.
        (name,) = os.listdir(srv.path("\\tolvane\\local\\alice\\"))
        stored = srv.path("\\tolvane\\local\\alice\\" + name).read_bytes()
        assert stored.startswith(b"Return-Path: <alice@local.test>\r\n")
        assert verifies(stored, records)

        # Port 25 without a login: taken for the local user, never signed.
        with smtplib.SMTP("127.0.0.1", srv.smtp_port, timeout=30) as client:
            client.sendmail("alice@local.test", ["alice@local.test"],
                            MESSAGE.replace(b"<one@", b"<two@"))
        names = poll(lambda: [n for n in os.listdir(srv.path("\\tolvane\\local\\alice\\"))
                              if n != name], timeout=30)
        unsigned = srv.path("\\tolvane\\local\\alice\\" + names[0]).read_bytes()
        assert b"DKIM-Signature" not in unsigned
        assert os.listdir(srv.path("\\tolvane\\tmp\\")) == []


def test_refused_key_is_named_at_start_and_its_mail_goes_unsigned_until_fixed(tmp_path):
    with ScriptedSmtp() as receiver, start(tmp_path, receiver) as srv:
        made = keygen(srv, "local.test", "sel1")
        assert made.returncode == 0, made.stderr
        records = published_records(made.stdout)
        key = srv.path("\\tolvane\\dkim\\local.test.sel1.key")
        key.chmod(0o644)
        srv.start()
        line = srv.wait_log("DKIM key table: ")
        assert str(key) in line and "readable by others" in line
        assert str(key) in srv.output_text()  # the error line also reaches standard error
        with smtplib.SMTP("127.0.0.1", srv.smtp_port, timeout=30) as client:
            client.login("alice", "pw")
            client.sendmail("alice@local.test", ["bob@remote.test"], MESSAGE)
        assert poll(lambda: receiver.messages, timeout=90), srv.log_lines()
        assert b"DKIM-Signature" not in receiver.messages[0][2]
        srv.wait_log("DKIM: no usable key for local.test")

        # Fixed and reloaded: the next message is signed.
        key.chmod(0o600)
        mark = len(srv.log_lines())
        srv.proc.send_signal(signal.SIGHUP)
        srv.wait_log("DKIM signing for local.test.", start=mark)
        with smtplib.SMTP("127.0.0.1", srv.smtp_port, timeout=30) as client:
            client.login("alice", "pw")
            client.sendmail("alice@local.test", ["bob@remote.test"], MESSAGE)
        assert poll(lambda: len(receiver.messages) == 2, timeout=90), srv.log_lines()
        assert verifies(unstuffed(receiver.messages[1][2]), records)


def test_bounce_rundle_makes_leaves_signed_for_the_servers_domain(tmp_path):
    refusing = {"bob@remote.test": "550 5.1.1 no such user"}
    with ScriptedSmtp(rcpt=refusing) as receiver, start(tmp_path, receiver) as srv:
        made = keygen(srv, "local.test", "sel1")
        assert made.returncode == 0, made.stderr
        records = published_records(made.stdout)
        srv.start()
        with smtplib.SMTP("127.0.0.1", srv.smtp_port, timeout=30) as client:
            client.login("alice", "pw")
            # The envelope sender is carol's; the From field stays alice's own.
            client.sendmail("carol@outside.test", ["bob@remote.test"], MESSAGE)
        # The refusal comes back to carol as a bounce from MAILER-DAEMON@local.test.
        assert poll(lambda: receiver.messages, timeout=90), srv.log_lines()
        sender, recipients, data = receiver.messages[0]
        assert sender == "" and recipients == ["carol@outside.test"]
        bounce = unstuffed(data)
        assert b"From: Mail Delivery System <MAILER-DAEMON@local.test>" in bounce
        assert b" d=local.test;" in bounce and verifies(bounce, records)
