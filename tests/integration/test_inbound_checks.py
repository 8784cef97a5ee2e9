"""Checks of incoming mail: SPF, DKIM and DMARC of a message from a client that may not relay,
against a dnsmasq on loopback that serves the records. A message signed (python3-dkim) by an
aligned domain is stored with an Authentication-Results field below its Return-Path line;
a forged verdict in the server's name is left out, one of another server stays; the
policies refuse (550) or store; a dead name server never gives a permanent refusal; an
authenticated client's mail is not checked."""
import base64
import os
import pathlib
import re
import smtplib
import subprocess
import time

import dkim
import pytest

from brevlin import Server, poll
from rundle_support import NameServer

BUILD_DIR = pathlib.Path(os.environ.get("BREVLIN_BUILD_DIR",
                                        pathlib.Path(__file__).resolve().parents[2] / "build"))
SIGN_TOOL = BUILD_DIR / "tests" / "dkim_sign_tool"

# The test's client (127.0.0.1) may not relay; only a login would open it.
CLOSED = {"ME": "local.test", "RELAYCLIENTS": "192.0.2.1", "POPBEFORESMTP": "Off",
          "UseSMTPAuthPlain": "Yes", "DNSTIMEOUT": "3", "MAILAUTH": "On"}
MAILBOX = "\\tolvane\\local\\bob\\"


def message(sender_from, subject="checked", extra=b""):
    return (extra + b"From: Alice <" + sender_from.encode() + b">\r\nTo: bob@local.test\r\n"
            b"Subject: " + subject.encode() + b"\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\n"
            b"Message-ID: <" + subject.encode() + b"@sender.test>\r\n\r\nHello Bob,\r\n")


@pytest.fixture(scope="module")
def key(tmp_path_factory):
    """(private key PEM, the DKIM record of sel._domainkey.sender.test)."""
    if not SIGN_TOOL.exists():
        pytest.fail(f"{SIGN_TOOL} not built")
    folder = tmp_path_factory.mktemp("inbound")
    pem = folder / "rsa.pem"
    subprocess.run([str(SIGN_TOOL), "generate", str(pem), "rsa"], check=True)
    table = folder / "table.txt"
    table.write_text(f"sender.test sel {pem}\n")
    out = subprocess.run([str(SIGN_TOOL), "record", str(table)], check=True,
                         capture_output=True, text=True).stdout
    return pem.read_bytes(), out.strip().split(" ", 1)[1]


def records(key):
    return [("sel._domainkey.sender.test", key[1]),
            ("sender.test", "v=spf1 ip4:127.0.0.1 -all"),
            ("_dmarc.sender.test", "v=DMARC1; p=reject"),
            ("bank.test", "v=spf1 -all"),
            ("_dmarc.bank.test", "v=DMARC1; p=reject"),
            ("quiet.test", "v=spf1 -all"),
            ("_dmarc.quiet.test", "v=DMARC1; p=quarantine"),
            ("strict.test", "v=spf1 -all")]


def signed(key, data):
    return dkim.sign(data, b"sel", b"sender.test", key[0],
                     include_headers=[b"from", b"to", b"subject", b"date", b"message-id"]) + data


def start(tmp_path, ns, **extra):
    config = dict(CLOSED, **({"DNSSERVER": ns.address} if ns else {}))
    config.update(extra)
    return Server(tmp_path, config=config, users={"bob": "pw"})


def send(srv, mail_from, data, login=False):
    """The reply to the data: (code, text)."""
    with smtplib.SMTP("127.0.0.1", srv.smtp_port, timeout=60) as client:
        if login:
            client.login("bob", "pw")
        client.ehlo("client.sender.test")
        client.mail(mail_from)
        code, _ = client.rcpt("bob@local.test")
        assert code == 250
        return client.data(data)


def stored(srv):
    folder = srv.path(MAILBOX)
    return [(folder / name).read_bytes() for name in sorted(os.listdir(folder))]


def nothing_left(srv):
    for folder in (MAILBOX, "\\tolvane\\queue\\", "\\tolvane\\queue\\index\\", "\\tolvane\\tmp\\"):
        path = srv.path(folder)
        assert [n for n in os.listdir(path) if (path / n).is_file()] == [], folder


def test_aligned_signature_passes_and_forged_verdicts_are_dropped(tmp_path, key):
    forged = (b"Authentication-Results: LOCAL.test;\r\n\tdkim=pass header.d=bank.test\r\n"
              b"Authentication-Results: other.example; spf=pass smtp.mailfrom=x@other.example\r\n"
              b"Authentication-Results: (c) local.test; dmarc=pass\r\n")
    data = signed(key, message("alice@sender.test"))
    # Added above the signature, as a hop before this server would.
    data = forged + data
    with NameServer(txt=records(key)) as ns, start(tmp_path, ns) as srv:
        code, text = send(srv, "alice@sender.test", data)
        assert code == 250, text
        (copy,) = stored(srv)
        first, second, rest = copy.split(b"\r\n", 2)
        assert first == b"Return-Path: <alice@sender.test>"
        assert second == b"Authentication-Results: local.test;"
        folded = re.match(rb"((?:[ \t][^\r\n]*\r\n)*)", rest).group(1)
        field = re.sub(rb"\r\n[ \t]+", b" ", folded)
        assert re.search(rb"spf=pass[^;]* smtp\.mailfrom=alice@sender\.test;", field), field
        assert re.search(rb"dkim=pass[^;]* header\.d=sender\.test header\.s=sel;", field), field
        assert re.search(rb"dmarc=pass[^;]* header\.from=sender\.test\r\n$", field), field
        assert all(len(line) <= 78 for line in folded.split(b"\r\n")), folded
        assert b"LOCAL.test" not in copy and b"(c) local.test" not in copy
        assert b"Authentication-Results: other.example; spf=pass" in copy
        # The rest is the message as sent, and the signature still verifies on it.
        assert copy.endswith(data.split(b"Authentication-Results: (c) local.test; dmarc=pass\r\n")[1])
        assert dkim.verify(copy, dnsfunc=lambda name, timeout=5: key[1].encode())
        srv.wait_log("auth spf=pass dkim=pass dmarc=pass from=<sender.test> action=accept")
        # The verdict's line starts with the message's id, the one the reply names.
        (line,) = [l for l in srv.full_log_lines() if " auth spf=" in l]
        queued = re.search(rb"queued as (\S+)", text).group(1).decode()
        assert (" %s: auth spf=pass" % queued) in line, line


@pytest.mark.parametrize("case", [
    # From a p=reject domain that did not send it: refused and kept nowhere.
    {"from": "ceo@bank.test", "mail": "alice@sender.test", "reply": 550,
     "text": b"5.7.1 Rejected by DMARC policy of bank.test."},
    {"from": "ceo@bank.test", "mail": "alice@sender.test", "reply": 250,
     "settings": {"DMARCPOLICY": "record"}, "verdict": b"dmarc=fail"},
    {"from": "x@quiet.test", "mail": "alice@sender.test", "reply": 250, "verdict": b"dmarc=fail"},
    # strict.test publishes SPF "-all" and no DMARC record.
    {"from": "x@strict.test", "mail": "x@strict.test", "reply": 250, "verdict": b"spf=fail"},
    {"from": "x@strict.test", "mail": "x@strict.test", "reply": 550,
     "settings": {"SPFPOLICY": "reject-fail"},
     "text": b"5.7.23 SPF validation failed for strict.test."},
    # A passing signature outweighs an SPF fail.
    {"from": "alice@sender.test", "mail": "x@strict.test", "reply": 250, "sign": True,
     "settings": {"SPFPOLICY": "reject-fail"}, "verdict": b"dkim=pass"},
    {"from": "ceo@bank.test", "mail": "alice@sender.test", "reply": 250,
     "settings": {"MAILAUTH": "Off"}, "verdict": None},
], ids=["dmarc-reject", "dmarc-record", "dmarc-quarantine", "spf-record", "spf-reject-fail",
        "spf-fail-dkim-pass", "checks-off"])
def test_policies(tmp_path, key, case):
    data = message(case["from"])
    if case.get("sign"):
        data = signed(key, data)
    with NameServer(txt=records(key)) as ns, start(tmp_path, ns, **case.get("settings", {})) as srv:
        code, text = send(srv, case["mail"], data)
        assert code == case["reply"], text
        if code != 250:
            assert text == case["text"]
            nothing_left(srv)
            srv.wait_log("action=reject (%d %s)" % (code, case["text"].decode()))
            return
        (copy,) = stored(srv)
        if case["verdict"] is None:
            assert b"Authentication-Results" not in copy
            assert not [l for l in srv.log_lines() if " auth spf=" in l]
        else:
            assert copy.split(b"\r\n")[1] == b"Authentication-Results: local.test;"
            assert case["verdict"] in copy


def test_dead_name_server_never_refuses_for_good(tmp_path, key):
    ns = NameServer(txt=records(key))
    address = ns.address
    ns.close()  # nobody answers at that port now
    with start(tmp_path, None, DNSSERVER=address) as srv:
        began = time.monotonic()
        code, text = send(srv, "alice@sender.test", message("ceo@bank.test"))
        assert code in (250, 451), text
        assert time.monotonic() - began < 60  # DNSTIMEOUT is 3 s; a generous bound
        if code == 250:
            (copy,) = stored(srv)
            assert b"temperror" in copy
        else:
            nothing_left(srv)


def test_authenticated_client_is_not_checked(tmp_path, key):
    with NameServer(txt=records(key)) as ns, start(tmp_path, ns) as srv:
        code, text = send(srv, "bob@local.test", message("ceo@bank.test"), login=True)
        assert code == 250, text
        (copy,) = stored(srv)
        assert b"Authentication-Results" not in copy
        assert not [l for l in srv.log_lines() if " auth spf=" in l]
