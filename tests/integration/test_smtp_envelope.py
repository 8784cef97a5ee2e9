"""MAIL FROM and RCPT TO against the real server: address forms, the refused-sender list,
recipient limits and the relay gate's domain tests (accepted domains, own domain), with the
client outside RELAYCLIENTS. Who may relay, gate by gate: test_relay_rules.py."""
import os
import time

import pytest

from brevlin import Server
from smtp_dialog import SmtpDialog

OK250 = "250 Requested mail action okay, completed"
NO_MAIL = "503 Bad sequence of commands. MAIL first."
RCPT_SYNTAX = "501 Command syntax error. RCPT <SP> TO:<forward-path> <CRLF>"
BAD_NAME = "553 Requested action not taken: mailbox name not allowed"
POP_FIRST = "550 POP3 auth first before RCPT."
CHECK_FAILED = "550 Mail address check failed."
NO_USER = "550 No such user here."


def write_lines(path, lines):
    with open(path, "wb") as f:
        f.write("".join(line + "\r\n" for line in lines).encode("latin-1"))


# The tests' client, 127.0.0.1, is loopback and may relay by default: these tests list an
# unrelated network instead, so that only the rules under test can open the gate.
NOT_LISTED = {"RELAYCLIENTS": "192.0.2.0/24"}


def start(tmp_path, config=None):
    srv = Server(tmp_path, config=dict(NOT_LISTED, **(config or {})), users={"bob": "pw"},
                 rcpthosts=["accepted.example"], start=False)
    write_lines(srv.home / "badmailfrom.txt", ["spammer", "Evil.Example"])
    for mailbox in ("postmaster", "a" * 64):
        (srv.home / "local" / mailbox).mkdir()
    srv.start()
    return srv


# Each row is one conversation step: the line sent and the reply expected. The rows run in
# order on one connection, so a row may rely on the MAIL of an earlier one.
ENVELOPE_ROWS = [
    ("refused sender", "MAIL FROM:<x@spammer.example>", "530 Authentication required"),
    ("no sender after a refusal", "RCPT TO:<bob>", NO_MAIL),
    ("refused key inside the domain", "MAIL FROM:<a@myspammerhost.org>",
     "530 Authentication required"),
    ("refused key differs in case", "MAIL FROM:<a@evil.example>", OK250),
    ("null reverse-path", "MAIL FROM:<>", OK250),
    ("no address at all", "MAIL FROM:", "501 Syntax error in parameters or arguments"),
    ("a refused MAIL ends the transaction", "RCPT TO:<bob>", NO_MAIL),
    ("missing colon", "MAIL FROM <a@example.org>", "501 Syntax error in parameters or arguments"),
    ("missing space", "MAILFROM:<a@example.org>", "501 Syntax error in parameters or arguments"),
    ("space in the address", "MAIL FROM:<a b@example.org>",
     "501 Syntax error in parameters or arguments"),
    ("quote in the address", 'MAIL FROM:<"a"@example.org>',
     "501 Syntax error in parameters or arguments"),
    ("user without domain", "MAIL FROM:<user>", OK250),
    ("lower-case command, blank before bracket", "mail from: <a@example.org> SIZE=10", OK250),
    ("rcpt without colon", "RCPT TO <bob>", RCPT_SYNTAX),
    ("postmaster gets the own domain", "RCPT TO:<postmaster>", "250 ok"),
    ("empty recipient", "RCPT TO:<>", CHECK_FAILED),
    ("space in the recipient", "RCPT TO:<bob smith@localhost>", BAD_NAME),
    ("quote in the recipient", 'RCPT TO:<"bob"@localhost>', BAD_NAME),
    ("64-character local part", "RCPT TO:<%s@localhost>" % ("a" * 64), "250 ok"),
    ("65-character local part", "RCPT TO:<%s@localhost>" % ("a" * 65), BAD_NAME),
    ("local recipient", "rcpt to:<bob@localhost>", "250 ok"),
    ("local address without a mailbox", "RCPT TO:<nobody@localhost>", NO_USER),
    ("bare name without a mailbox", "RCPT TO:<nobody>", NO_USER),
    ("same recipient in capitals", "RCPT TO:<BOB@LOCALHOST>", "250 ok"),
    ("accepted domain, no AUTH", "RCPT TO:<x@accepted.example>", "250 ok"),
    ("subdomain of an accepted domain", "RCPT TO:<x@mail.accepted.example>", "250 ok"),
    ("name that only ends like an accepted domain", "RCPT TO:<x@notaccepted.example>",
     POP_FIRST),
    ("other domain", "RCPT TO:<x@elsewhere.org>", POP_FIRST),
    ("subdomain of ME counts as accepted", "RCPT TO:<x@mail.localhost>", "250 ok"),
    ("domain that only ends with ME", "RCPT TO:<x@badlocalhost>", POP_FIRST),
    ("slash in the local part", "RCPT TO:<a/b@localhost>", CHECK_FAILED),
]


def test_mail_and_rcpt_replies(tmp_path):
    with start(tmp_path) as srv, SmtpDialog(srv.smtp_port) as smtp:
        for name, line, want in ENVELOPE_ROWS:
            assert smtp.command(line) == want, name


@pytest.mark.parametrize("value, other_domain", [
    ("off", POP_FIRST),
    ("No", POP_FIRST),
    ("on", "250 ok"),
    ("YES", "250 ok"),
], ids=["off", "no", "on", "yes"])
def test_pop_gate_is_off_only_for_off(tmp_path, value, other_domain):
    # A fresh POP3 login record of the client: it counts unless the gate is Off (or No),
    # and Off opens nothing by itself. A value that is no switch word stops the start
    # (see test_config_check).
    config = {"POPBEFORESMTP": value, "UseSMTPAuthCramMD5": "No"}
    with start(tmp_path, config) as srv:
        srv.path("\\tolvane\\popauth\\127.0.0.1.pbs").write_bytes(b"")
        with SmtpDialog(srv.smtp_port) as smtp:
            assert smtp.command("MAIL FROM:<a@example.org>") == OK250
            assert smtp.command("RCPT TO:<x@elsewhere.org>") == other_domain
            assert smtp.command("RCPT TO:<bob>") == "250 ok"


def test_pop_before_smtp_record_opens_the_gate_while_fresh(tmp_path):
    with start(tmp_path, {"UseSMTPAuthCramMD5": "No", "POPAUTHTIMEOUT": "1800"}) as srv:
        record = srv.path("\\tolvane\\popauth\\127.0.0.1.pbs")
        record.write_bytes(b"")
        with SmtpDialog(srv.smtp_port) as smtp:
            assert smtp.command("MAIL FROM:<a@example.org>") == OK250
            assert smtp.command("RCPT TO:<x@elsewhere.org>") == "250 ok"
            # An expired record does not count, and the check removes it.
            stale = time.time() - 3600
            os.utime(record, (stale, stale))
            assert smtp.command("RCPT TO:<y@elsewhere.org>") == POP_FIRST
            assert not record.exists()


def test_low_storage_refuses_mail_and_rcpt(tmp_path):
    # The storage check counts 4 GiB or more as enough whatever the watermark, so the
    # refusal can only be forced on a volume with less free space than that.
    fs = os.statvfs(tmp_path)
    if fs.f_bavail * fs.f_frsize >= 0xFFFFFFFF:
        pytest.skip("the test volume has 4 GiB or more free")
    with start(tmp_path, {"STRAGEWATERMARK": "4294967295"}) as srv, \
            SmtpDialog(srv.smtp_port) as smtp:
        full = "452 Requested action not taken: insufficient system storage"
        assert smtp.command("MAIL FROM:<a@example.org>") == full
        assert smtp.command("RCPT TO:<bob>") == full
