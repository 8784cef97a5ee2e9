"""The SMTP command loop against the real server: the command match, HELO and EHLO, the
simple commands, RSET, QUIT, the reply cut and the idle time-out."""
import base64

import pytest

from brevlin import Server, conversation_texts, wait_until
from smtp_dialog import SmtpDialog, wait_for_log

DEFAULT = "Requested mail action okay, completed"


def rsmtp(srv):
    """The texts the session logged, in order."""
    return conversation_texts(srv.full_log_lines())


def test_command_match_and_simple_commands(tmp_path):
    cases = [
        # (line sent, last reply line expected)
        (b"noop", "250 " + DEFAULT),
        (b"NOOPX", "250 " + DEFAULT),
        (b"NOO", "502 unimplemented"),
        (b"", "502 unimplemented"),
        (b"STARTTLS", "502 unimplemented"),
        (b"NOOP \xe9", "500 Syntax error, command unrecognized"),
        (b"HELP", "214 NOOP,EHLO,HELO,MAIL RCPT,DATA,RSET,VRFY,EXPN,QUIT"),
        (b"VRFY bob", "252 Cannot VRFY user."),
        (b"EXPN staff", "550 Access denied to you."),
        (b"HELO", "500 ehlo requires domain address"),
        (b"HELO   ", "500 ehlo requires domain address"),
        (b"EHLO", "500 ehlo requires domain address"),
        (b"HELO client.example", "250 localhost"),
        (b"rset", "250 " + DEFAULT),
    ]
    with Server(tmp_path) as srv, SmtpDialog(srv.smtp_port) as smtp:
        assert smtp.greeting == ["220 localhost ESMTP"]
        for line, want in cases:
            assert smtp.command(line) == want, line
        assert smtp.command("QUIT") == "221 localhost"
        assert smtp.closed_by_server()
        # The harness's port probe logged a "Connection closed." of its own earlier.
        wait_until(lambda: rsmtp(srv)[-1:] == ["Connection closed."] and "QUIT" in rsmtp(srv))
        logged = rsmtp(srv)
    # Every line received and every reply is logged, except the raw 502 line.
    assert "noop" in logged and "250 " + DEFAULT in logged
    assert "NOOP ." in logged  # the byte 0xE9 shows as "."
    assert "HELO client.example" in logged and "250 localhost" in logged
    assert "502 unimplemented" not in logged
    tail = logged[logged.index("QUIT"):]
    assert tail[:4] == ["QUIT", "221 localhost",
                        "disconnect client=localhost[127.0.0.1] messages=0",
                        "Connection closed."]


@pytest.mark.parametrize("config, auth_line", [
    ({}, "250-AUTH CRAM-MD5"),
    ({"UseSMTPAuthPlain": "yes", "UseSMTPAuthLogin": "YES", "UseSMTPAuthCramMD5": "No"},
     "250-AUTH PLAIN LOGIN"),
    ({"UseSMTPAuthPlain": "Yes", "UseSMTPAuthLogin": "Yes", "UseSMTPAuthCramMD5": "yEs"},
     "250-AUTH PLAIN LOGIN CRAM-MD5"),
    ({"UseSMTPAuthCramMD5": "No"}, None),
    # On and Off are switch words too, in any letter case.
    ({"UseSMTPAuthCramMD5": "Off", "UseSMTPAuthPlain": "on"}, "250-AUTH PLAIN"),
], ids=["defaults", "plain-login", "all-three", "none", "on-off"])
def test_ehlo_announces_enabled_mechanisms(tmp_path, config, auth_line):
    with Server(tmp_path, config=config) as srv, SmtpDialog(srv.smtp_port) as smtp:
        smtp.send("EHLO client.example")
        lines = smtp.reply()
        want = ["250-localhost"] + ([auth_line] if auth_line else []) + \
            ["250-PIPELINING", "250-8BITMIME", "250-SIZE 36700160", "250 HELP"]
        assert lines == want
        if auth_line is None:
            # Nothing to authenticate with: no mechanism is known, and no client counts as
            # authenticated (which would let it relay).
            assert smtp.command("AUTH PLAIN") == "504 Command parameter not implemented"
        else:
            for mechanism in ("PLAIN", "LOGIN", "CRAM-MD5"):
                if mechanism not in auth_line:
                    assert smtp.command("AUTH " + mechanism).startswith("504 "), mechanism
            assert smtp.command("AUTH") == "504 Command parameter not implemented"
            assert smtp.command("AUTH DIGEST-MD5") == "504 Command parameter not implemented"


def test_rset_ends_the_transaction(tmp_path):
    with Server(tmp_path, users={"bob": "pw"}) as srv, SmtpDialog(srv.smtp_port) as smtp:
        assert smtp.command("MAIL FROM:<alice@example.org>") == "250 " + DEFAULT
        assert smtp.command("RCPT TO:<bob>") == "250 ok"
        assert smtp.command("RSET") == "250 " + DEFAULT
        assert smtp.command("RCPT TO:<bob>") == "503 Bad sequence of commands. MAIL first."
        # HELO and EHLO end it too.
        assert smtp.command("MAIL FROM:<alice@example.org>") == "250 " + DEFAULT
        assert smtp.command("EHLO client.example") == "250 HELP"
        assert smtp.command("RCPT TO:<bob>") == "503 Bad sequence of commands. MAIL first."
        assert smtp.command("DATA") == "503 Bad sequence of commands"


def test_long_me_is_cut_in_replies_but_not_in_the_challenge(tmp_path):
    me = "mail." + "x" * 90 + ".example"
    with Server(tmp_path, config={"ME": me}) as srv, SmtpDialog(srv.smtp_port) as smtp:
        assert smtp.greeting == ["220 " + (me + " ESMTP")[:80]]
        assert smtp.command("HELO c") == "250 " + me[:80]
        # The EHLO greeting line is sent whole.
        smtp.send("EHLO c")
        assert smtp.reply()[0] == "250-" + me
        challenge = smtp.command("AUTH CRAM-MD5")
        assert challenge.startswith("334 ")
        text = base64.b64decode(challenge[4:]).decode()
        assert text.startswith("<") and text.endswith("@" + me + ">")
        pid, tick = text[1:text.index("@")].split(".")
        assert pid.isdigit() and tick.isdigit()
        assert smtp.command("*") == "501 Syntax error in parameters or arguments"
        assert smtp.command("QUIT") == "221 " + me[:80]


def test_silent_client_is_dropped_after_smtpdtimeout(tmp_path):
    with Server(tmp_path, config={"SMTPDTIMEOUT": "1"}) as srv, SmtpDialog(srv.smtp_port) as smtp:
        assert smtp.closed_by_server(timeout=30)
        wait_for_log(srv, lambda l: l.endswith("RSMTP: Connection closed."))
