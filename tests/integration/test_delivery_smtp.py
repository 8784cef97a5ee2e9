"""A message taken in over SMTP reaches local mailboxes, alias targets and the remote
queue, and the remote-delivery program is started with the spool file's path; a
recipient without a mailbox is refused at RCPT while the others get the message. Against the real tolvane, run
from a copy beside a stand-in remote-delivery program that records how it was called."""
import os
import smtplib

import pytest

from brevlin import Server, poll, rundle_calls, server_program

# No AUTH mechanism and no POP-before-SMTP: every client may queue for other domains.
OPEN_RELAY_FOR_TESTS = {"UseSMTPAuthCramMD5": "No", "POPBEFORESMTP": "Off"}

# smtplib dot-stuffs the leading dot; the stored copy has it once again.
MESSAGE = b"Subject: delivery test\r\n\r\nfirst line\r\n.dotted\r\nlast line\r\n"


def start(tmp_path):
    srv = Server(tmp_path, config=OPEN_RELAY_FOR_TESTS,
                 users={"postmaster": "pw", "alice": "pw", "carol": "pw"},
                 program=server_program(tmp_path, fake_rundle=True), start=False)
    srv.path("\\tolvane\\local\\staff").write_bytes(b"carol\r\nDave <dave@example.net>\r\n")
    srv.start()
    return srv


def wait_rundle_calls(srv, count, timeout=20.0):
    """The recorded calls, once there are at least `count` of them."""
    poll(lambda: len(rundle_calls(srv)) >= count, timeout)
    return rundle_calls(srv)


def test_message_lands_in_mailboxes_alias_targets_and_queue(tmp_path):
    with start(tmp_path) as srv:
        wait_rundle_calls(srv, 1)  # the send round at start
        with smtplib.SMTP("127.0.0.1", srv.smtp_port, timeout=30) as client:
            refused = client.sendmail("sender@example.org",
                                      ["alice@localhost", "staff@localhost", "remote@example.org"],
                                      MESSAGE)
        assert refused == {}

        alice = os.listdir(srv.path("\\tolvane\\local\\alice\\"))
        assert len(alice) == 1
        name = alice[0]
        stored = srv.path("\\tolvane\\local\\alice\\" + name).read_bytes()
        assert stored.startswith(b"Return-Path: <sender@example.org>\r\nReceived: from ")
        assert stored.endswith(b"\r\nSubject: delivery test\r\n\r\nfirst line\r\n.dotted\r\n"
                               b"last line\r\n")
        assert srv.path("\\tolvane\\local\\carol\\" + name).read_bytes() == stored
        assert srv.path("\\tolvane\\queue\\" + name).read_bytes() == stored
        assert os.listdir(srv.path("\\tolvane\\queue\\index\\")) == [name]
        assert srv.path("\\tolvane\\queue\\index\\" + name).read_bytes() == \
            b"remote@example.org\r\ndave@example.net\r\n"
        assert os.listdir(srv.path("\\tolvane\\tmp\\")) == []

        calls = wait_rundle_calls(srv, 2)
        assert "1 [\\tolvane\\tmp\\%s]" % name in calls, calls
        for address in ("alice@localhost", "carol@localhost"):
            srv.wait_log("delivery to (%s)." % address)


def test_recipient_without_mailbox_is_refused_and_the_others_receive(tmp_path):
    with start(tmp_path) as srv:
        with smtplib.SMTP("127.0.0.1", srv.smtp_port, timeout=30) as client:
            refused = client.sendmail("sender@example.org",
                                      ["alice@localhost", "ghost@localhost", "remote@example.org"],
                                      MESSAGE)
        assert refused == {"ghost@localhost": (550, b"No such user here.")}
        (name,) = os.listdir(srv.path("\\tolvane\\local\\alice\\"))
        assert os.listdir(srv.path("\\tolvane\\queue\\index\\")) == [name]
        assert srv.path("\\tolvane\\queue\\index\\" + name).read_bytes() == b"remote@example.org\r\n"
        assert os.listdir(srv.path("\\tolvane\\tmp\\")) == []
