"""The debug log of every login exchange against the real tolvane: SMTP AUTH (PLAIN, LOGIN,
CRAM-MD5) and POP3 (USER/PASS, APOP), each with the right and a wrong password. No datagram
at any severity carries a password, a response, a digest or an AUTH argument; the lines
that held one show the command and "****"."""
import base64
import hashlib
import hmac
import re
import socket

import pytest

from brevlin import Server
from smtp_dialog import SmtpDialog

PASSWORD = "Tr0ub4dor pw"
WRONG = "n0t-the-pw"
USERS = {"bob": PASSWORD}
SETTINGS = {"UseSMTPAuthPlain": "Yes", "UseSMTPAuthLogin": "Yes", "UseSMTPAuthCramMD5": "Yes",
            "POPBEFORESMTP": "Off", "AUTHFAILLIMIT": "0"}  # no throttle: rows stay independent


def b64(text):
    return base64.b64encode(text.encode("latin-1")).decode()


class Pop3:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.file = self.sock.makefile("rb")
        self.greeting = self.line()

    def line(self):
        return self.file.readline().decode("latin-1").rstrip("\r\n")

    def cmd(self, text):
        self.sock.sendall(text.encode("latin-1") + b"\r\n")
        return self.line()

    def close(self):
        self.file.close()
        self.sock.close()


# Each exchange speaks one login over its own connection and returns the texts that must
# never be logged beyond the password itself: what it sent that carries the password, in
# every form (base64, decoded, digests).
def smtp_plain(port, password, initial):
    response = b64("\0bob\0" + password)
    with SmtpDialog(port) as smtp:
        if initial:
            reply = smtp.command("AUTH PLAIN " + response)
        else:
            assert smtp.command("AUTH PLAIN") == "334 "
            reply = smtp.command(response)
        assert reply.startswith("235" if password == PASSWORD else "535"), reply
    return [response]


def smtp_login(port, password, initial):
    with SmtpDialog(port) as smtp:
        if initial:
            assert smtp.command("AUTH LOGIN " + b64("bob")) == "334 UGFzc3dvcmQ6"
        else:
            assert smtp.command("AUTH LOGIN") == "334 VXNlcm5hbWU6"
            assert smtp.command(b64("bob")) == "334 UGFzc3dvcmQ6"
        reply = smtp.command(b64(password))
        assert reply.startswith("235" if password == PASSWORD else "535"), reply
    return [b64(password)]


def smtp_cram_md5(port, password, _initial):
    with SmtpDialog(port) as smtp:
        challenge = smtp.command("AUTH CRAM-MD5")[4:]
        digest = hmac.new(password.encode(), base64.b64decode(challenge), hashlib.md5).hexdigest()
        decoded = "bob " + digest
        reply = smtp.command(b64(decoded))
        assert reply.startswith("235" if password == PASSWORD else "535"), reply
    return [b64(decoded), decoded, digest]


def pop3_user_pass(port, password, _initial):
    pop = Pop3(port)
    try:
        assert pop.cmd("USER bob") == "+OK bob"
        reply = pop.cmd("PASS " + password)
        assert reply.startswith("+OK" if password == PASSWORD else "-ERR"), reply
    finally:
        pop.close()
    return []


def pop3_apop(port, password, _initial):
    pop = Pop3(port)
    try:
        stamp = re.search(r"<[^>]*>", pop.greeting).group(0)
        digest = hashlib.md5((stamp + password).encode("latin-1")).hexdigest()
        reply = pop.cmd("APOP bob " + digest)
        assert reply.startswith("+OK" if password == PASSWORD else "-ERR"), reply
    finally:
        pop.close()
    return [digest]


# name, exchange, initial response, the masked lines the debug log must show
EXCHANGES = [
    ("AUTH PLAIN, initial response", smtp_plain, True, ["RSMTP: AUTH PLAIN ****"]),
    ("AUTH PLAIN, on the next line", smtp_plain, False, ["RSMTP: AUTH PLAIN", "RSMTP: ****"]),
    ("AUTH LOGIN", smtp_login, False, ["RSMTP: AUTH LOGIN", "RSMTP: ****"]),
    ("AUTH LOGIN, initial response", smtp_login, True,
     ["RSMTP: AUTH LOGIN ****", "RSMTP: ****"]),
    ("AUTH CRAM-MD5", smtp_cram_md5, False, ["RSMTP: AUTH CRAM-MD5", "RSMTP: ****"]),
    ("USER and PASS", pop3_user_pass, False, ["POP3: USER bob", "POP3: PASS ****"]),
    ("APOP", pop3_apop, False, ["POP3: APOP bob ****"]),
]


@pytest.fixture(scope="module")
def srv(tmp_path_factory):
    with Server(tmp_path_factory.mktemp("secrets"), config=SETTINGS, users=USERS) as server:
        yield server


@pytest.mark.parametrize("password", [PASSWORD, WRONG], ids=["right", "wrong"])
@pytest.mark.parametrize("exchange, initial, shown", [row[1:] for row in EXCHANGES],
                         ids=[row[0] for row in EXCHANGES])
def test_no_login_secret_reaches_the_log(srv, exchange, initial, shown, password):
    start = len(srv.log_lines())
    secrets = exchange(srv.smtp_port if exchange.__name__.startswith("smtp")
                       else srv.pop3_port, password, initial)
    # The session's own lines, then its end, which is logged after everything it received
    # and answered (an earlier connection's end may still come in before them).
    last = start
    for text in shown:
        line = srv.wait_log(text, start=start)
        last = max(last, srv.log_lines().index(line))
    tag = shown[0].split(":")[0]
    srv.wait_log(tag + ": Connection closed.", start=last)
    logged = srv.log_lines()[start:]
    for secret in [password, b64(password)] + secrets:
        assert not [line for line in logged if secret in line], secret
