"""SMTP authentication against the real server with real clients (swaks, smtplib) and
scripted exchanges: PLAIN, LOGIN and CRAM-MD5 by setting, failures, and a debug log that
never shows a password."""
import base64
import hashlib
import hmac
import smtplib
import subprocess

import pytest

from brevlin import Server, conversation_texts
from smtp_dialog import SmtpDialog, wait_for_log

USERS = {"bo": "other", "bob": "s3cret word"}  # "bo" first: a prefix of "bob"
PASSWORD = USERS["bob"]
ONLY = {
    "PLAIN": {"UseSMTPAuthPlain": "Yes", "UseSMTPAuthLogin": "No", "UseSMTPAuthCramMD5": "No"},
    "LOGIN": {"UseSMTPAuthPlain": "No", "UseSMTPAuthLogin": "Yes", "UseSMTPAuthCramMD5": "No"},
    "CRAM-MD5": {},  # the default
}
ALL = {"UseSMTPAuthPlain": "Yes", "UseSMTPAuthLogin": "Yes", "UseSMTPAuthCramMD5": "Yes",
       "POPBEFORESMTP": "Off"}


def b64(data):
    if isinstance(data, str):
        data = data.encode("latin-1")
    return base64.b64encode(data).decode()


def cram_response(challenge_b64, user, password):
    challenge = base64.b64decode(challenge_b64)
    digest = hmac.new(password.encode(), challenge, hashlib.md5).hexdigest()
    return b64(f"{user} {digest}")


def assert_no_secret_logged(srv, *secrets):
    for line in srv.log_lines():
        for secret in secrets:
            assert secret not in line, line


@pytest.mark.parametrize("mechanism", ["CRAM-MD5", "LOGIN", "PLAIN"])
def test_swaks_authenticates(tmp_path, mechanism):
    with Server(tmp_path, config=ONLY[mechanism], users=USERS) as srv:
        run = subprocess.run(
            ["swaks", "--server", "127.0.0.1", "--port", str(srv.smtp_port),
             "--auth", mechanism, "--auth-user", "bob", "--auth-password", PASSWORD,
             "--from", "bob@localhost", "--to", "bob@localhost", "--quit-after", "AUTH"],
            capture_output=True, text=True, timeout=60)
        assert run.returncode == 0, run.stdout + run.stderr
        assert "235 Authentication successful" in run.stdout
        assert_no_secret_logged(srv, PASSWORD, b64(PASSWORD), b64(f"\0bob\0{PASSWORD}"))


@pytest.mark.parametrize("mechanism", ["CRAM-MD5", "LOGIN", "PLAIN"])
def test_smtplib_login(tmp_path, mechanism):
    with Server(tmp_path, config=ONLY[mechanism], users=USERS) as srv:
        with smtplib.SMTP("127.0.0.1", srv.smtp_port, timeout=30) as client:
            client.ehlo("client.example")
            assert client.has_extn("auth")
            code, _ = client.login("bob", PASSWORD)
            assert code == 235
            # Authenticated: no more AUTH, and EHLO no longer offers it.
            assert client.docmd("AUTH", mechanism)[0] == 503
            client.ehlo("client.example")
            assert not client.has_extn("auth")
        if mechanism != "PLAIN":
            wait_for_log(srv, lambda l: "RSMTP: bob logged in." in l and l.startswith("<22>"))
        assert_no_secret_logged(srv, PASSWORD, b64(PASSWORD))


def test_plain_without_initial_response(tmp_path):
    """curl and smtplib (initial_response_ok=False) wait for "334 " and answer on the next
    line."""
    with Server(tmp_path, config=ONLY["PLAIN"], users=USERS) as srv:
        message = tmp_path / "message.txt"
        message.write_text("Subject: curl\r\n\r\nbody\r\n")
        run = subprocess.run(
            ["curl", "-sS", f"smtp://127.0.0.1:{srv.smtp_port}", "--user", f"bob:{PASSWORD}",
             "--login-options", "AUTH=PLAIN", "--mail-from", "bob@localhost",
             "--mail-rcpt", "bob@localhost", "--upload-file", str(message)],
            capture_output=True, text=True, timeout=60)
        assert run.returncode == 0, run.stdout + run.stderr
        with smtplib.SMTP("127.0.0.1", srv.smtp_port, timeout=30) as client:
            client.ehlo("client.example")
            client.user, client.password = "bob", PASSWORD
            code, _ = client.auth("PLAIN", client.auth_plain, initial_response_ok=False)
            assert code == 235
        wait_for_log(srv, lambda l: l.endswith("RSMTP: 334 "))
        assert_no_secret_logged(srv, PASSWORD, b64(f"\0bob\0{PASSWORD}"))


def test_cram_md5_exchange(tmp_path):
    with Server(tmp_path, users=USERS) as srv:
        # "*" cancels: 501, and the connection stays.
        with SmtpDialog(srv.smtp_port) as smtp:
            assert smtp.command("AUTH CRAM-MD5").startswith("334 ")
            assert smtp.command("*") == "501 Syntax error in parameters or arguments"
            assert smtp.command("NOOP").startswith("250 ")
            # The short name "bo" comes first in the file; bob's digest still counts.
            challenge = smtp.command("auth cram-md5")[4:]
            assert smtp.command(cram_response(challenge, "bob", PASSWORD)) == \
                "235 Authentication successful"
            assert smtp.command("MAIL FROM:<bob@localhost>").startswith("250 ")
            # Authenticated: another domain is taken without a POP3 login.
            assert smtp.command("RCPT TO:<x@elsewhere.org>") == "250 ok"

        # A wrong answer: 535, a warning, and the server closes the connection. The
        # response (user name and digest) is never logged: beside the challenge it gives
        # the password away to a dictionary search.
        with SmtpDialog(srv.smtp_port) as smtp:
            challenge = smtp.command("AUTH CRAM-MD5")[4:]
            answer = cram_response(challenge, "bob", "wrong")
            assert smtp.command(answer) == "535 Authentication failure"
            assert smtp.closed_by_server()
        decoded = base64.b64decode(answer).decode()
        wait_for_log(srv, lambda l: l.startswith("<20>") and
                     l.endswith("RSMTP: SMTP-AUTH failed(127.0.0.1)."))
        assert_no_secret_logged(srv, answer, decoded, decoded.split()[1])


def test_plain_and_login_failures_keep_the_connection(tmp_path):
    with Server(tmp_path, config=ALL, users=USERS) as srv, SmtpDialog(srv.smtp_port) as smtp:
        smtp.send("EHLO c")
        assert "250-AUTH PLAIN LOGIN CRAM-MD5" in smtp.reply()
        failure = "535 Authentication failure"
        # Without an initial response: an empty challenge, then the response or "*".
        assert smtp.command("AUTH PLAIN") == "334 "
        assert smtp.command("*") == "501 Syntax error in parameters or arguments"
        assert smtp.command("AUTH PLAIN") == "334 "
        assert smtp.command(b64("\0bob\0wrong")) == failure
        assert smtp.command("AUTH PLAIN " + b64("\0bob\0wrong")) == failure
        assert smtp.command("AUTH PLAIN " + b64("\0bob\0" + PASSWORD.upper())) == failure
        # LOGIN: both prompts, then a wrong password; nothing is logged for it.
        assert smtp.command("AUTH LOGIN") == "334 VXNlcm5hbWU6"
        assert smtp.command(b64("bob")) == "334 UGFzc3dvcmQ6"
        assert smtp.command(b64("wrong")) == failure
        # An empty user name still makes the next line the password, never logged.
        assert smtp.command("AUTH LOGIN") == "334 VXNlcm5hbWU6"
        assert smtp.command("") == "334 UGFzc3dvcmQ6"
        assert smtp.command(b64("hidden-password")) == failure
        assert smtp.command("AUTH LOGIN " + b64("bob")) == "334 UGFzc3dvcmQ6"
        assert smtp.command(b64("x" * 65)) == failure  # over 64 characters
        # A later attempt is still allowed; the authorization identity is not used.
        assert smtp.command("AUTH PLAIN " + b64(f"admin\0bob\0{PASSWORD}")) == \
            "235 Authentication successful"
        assert smtp.command("RCPT TO:<x@elsewhere.org>").startswith("503 ")
        assert smtp.command("MAIL FROM:<bob@localhost>").startswith("250 ")
        assert smtp.command("RCPT TO:<x@elsewhere.org>") == "250 ok"
        assert smtp.command("QUIT") == "221 localhost"
        wait_for_log(srv, lambda l: l.endswith("RSMTP: 221 localhost"))
    logged = conversation_texts(srv.full_log_lines())
    assert logged.count("AUTH PLAIN") == 2  # no response to hide
    assert logged.count("AUTH PLAIN ****") == 3  # each shown without its response
    assert logged.count("AUTH LOGIN ****") == 1  # the initial response hidden too
    assert logged.count("****") == 7  # every line of an exchange: responses, "*", user names
    assert b64("bob") not in logged
    assert not any("logged in" in l for l in logged)  # PLAIN success logs nothing
    assert_no_secret_logged(srv, PASSWORD, b64("wrong"), b64("hidden-password"),
                            b64(f"admin\0bob\0{PASSWORD}"), b64("\0bob\0wrong"))
