"""A message's whole road with real clients: curl and smtplib hand it over with AUTH to two
local users, an alias and a remote address; it lands byte for byte in every mailbox and in
the queue, rundle is started for it, and poplib fetches exactly what was stored."""
import poplib
import smtplib
import subprocess

import pytest

from brevlin import Server, wait_until
from mail_store import files, rundle_messages, server_program, split_trace

USERS = {"sam": "s3cret", "bob": "pw-b", "carol": "pw-c", "dave": "pw-d"}
RECIPIENTS = ["bob@localhost", "carol@localhost", "team@localhost", "far@example.org"]
# CR LF lines; a dot at a line's start, which the clients stuff and the server unstuffs.
# Date and Message-ID as a mail program writes them: a logged-in user's message without
# them would get them from the server.
MESSAGE = (b"From: sam@localhost\r\nTo: bob@localhost\r\nSubject: road test\r\n"
           b"Date: Mon, 01 Jan 2024 10:00:00 +0000\r\nMessage-ID: <road@localhost>\r\n\r\n"
           b"first line\r\n.leading dot\r\n..two dots\r\n.\r\nlast line \xe9\r\n")


def send_with_curl(port):
    subprocess.run(["curl", "-sS", "--max-time", "60", "--url", "smtp://127.0.0.1:%d" % port,
                    "--mail-from", "sam@localhost", "--user", "sam:" + USERS["sam"], "-T", "-"]
                   + [arg for rcpt in RECIPIENTS for arg in ("--mail-rcpt", rcpt)],
                   input=MESSAGE, check=True, timeout=90)


def send_with_smtplib(port):
    with smtplib.SMTP("127.0.0.1", port, timeout=30) as client:
        client.login("sam", USERS["sam"])
        assert client.sendmail("sam@localhost", RECIPIENTS, MESSAGE) == {}


def mail_server(tmp_path):
    srv = Server(tmp_path, users=USERS, rcpthosts=["example.org"],
                 program=server_program(tmp_path), start=False)
    (srv.path("\\tolvane\\local\\") / "team").write_bytes(b"dave\r\n")
    srv.start()
    return srv


@pytest.mark.parametrize("send", [send_with_curl, send_with_smtplib], ids=["curl", "smtplib"])
def test_message_reaches_every_mailbox_and_the_queue(tmp_path, send):
    with mail_server(tmp_path) as srv:
        send(srv.smtp_port)

        (name,) = files(srv, "\\tolvane\\local\\bob\\")
        stored = (srv.path("\\tolvane\\local\\bob\\") / name).read_bytes()
        assert split_trace(stored, "sam@localhost") == MESSAGE
        for folder in ("\\tolvane\\local\\carol\\", "\\tolvane\\local\\dave\\", "\\tolvane\\queue\\"):
            assert files(srv, folder) == [name], folder
            assert (srv.path(folder) / name).read_bytes() == stored, folder
        index = srv.path("\\tolvane\\queue\\index\\") / name
        assert index.read_bytes() == b"far@example.org\r\n"
        assert files(srv, "\\tolvane\\local\\sam\\") == []
        assert files(srv, "\\tolvane\\tmp\\") == []

        wait_until(lambda: rundle_messages(srv) != [])
        assert rundle_messages(srv) == ["\\tolvane\\tmp\\" + name]


def test_pop3_gives_back_what_smtp_stored(tmp_path):
    with mail_server(tmp_path) as srv:
        with smtplib.SMTP("127.0.0.1", srv.smtp_port, timeout=30) as client:
            assert client.sendmail("sam@localhost", ["bob@localhost"], MESSAGE) == {}
        (name,) = files(srv, "\\tolvane\\local\\bob\\")
        stored = (srv.path("\\tolvane\\local\\bob\\") / name).read_bytes()

        pop = poplib.POP3("127.0.0.1", srv.pop3_port, timeout=30)
        try:
            pop.user("bob")
            pop.pass_(USERS["bob"])
            _, lines, _ = pop.retr(1)  # poplib undoes the dot-stuffing
        finally:
            pop.quit()
        assert b"".join(line + b"\r\n" for line in lines) == stored
        assert split_trace(stored, "sam@localhost") == MESSAGE
