"""Checks of incoming mail: SPF, DKIM and DMARC of a message from a client that may not relay,
against a dnsmasq on loopback that serves the records. A message signed (python3-dkim) by an
aligned domain is stored with an Authentication-Results field below its Return-Path line;
a forged verdict in the server's name is left out, one of another server stays; the
policies refuse (550) or store; a dead name server never gives a permanent refusal; an
authenticated client's mail is not checked."""
import base64
import email
import email.policy
import email.utils
import os
import pathlib
import re
import smtplib
import socket
import subprocess
import time

import dkim
import pytest

from brevlin import PROGRAM_DIR, Server, free_port, poll
from rundle_support import NameServer
from tls_support import client_context, tls_server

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
    # The From field is not bob's: taken unsigned rather than refused, so only the checks
    # could refuse it.
    with NameServer(txt=records(key)) as ns, \
            start(tmp_path, ns, HEADERFROMPOLICY="unsigned") as srv:
        code, text = send(srv, "bob@local.test", message("ceo@bank.test"), login=True)
        assert code == 250, text
        (copy,) = stored(srv)
        assert b"Authentication-Results" not in copy
        assert not [l for l in srv.log_lines() if " auth spf=" in l]


# ---- The author as a mail client shows it -------------------------------------------------

FILLER = b"".join(b"X-Filler-%05d: %s\r\n" % (i, b"f" * 60) for i in range(16000))  # > 1 MiB

# (id, header lines before "Subject", the reply). bank.test publishes p=reject and sends
# nothing; the envelope sender alice@sender.test passes SPF, aligned with sender.test only.
FROM_FORMS = [
    ("plain", b"From: ceo@bank.test\r\n", 550),
    ("name-and-angle", b"From: Boss <ceo@bank.test>\r\n", 550),
    ("upper-case-final-dot", b"FROM: CEO@BANK.TEST.\r\n", 550),
    ("space-before-colon", b"From : ceo@bank.test\r\n", 550),
    ("folded", b"From: Boss\r\n <ceo@bank.test>\r\n", 550),
    ("name-is-an-address", b"From: \"alice@sender.test\" <ceo@bank.test>\r\n", 550),
    ("comment-is-an-address", b"From: ceo@bank.test (alice@sender.test)\r\n", 550),
    ("quoted-local-part", b"From: \"alice@sender.test\"@bank.test\r\n", 550),
    ("encoded-name", b"From: =?utf-8?q?B=C3=B6ss?= <ceo@bank.test>\r\n", 550),
    ("subdomain", b"From: ceo@mail.bank.test\r\n", 550),
    ("list-second", b"From: alice@sender.test, ceo@bank.test\r\n", 550),
    ("group", b"From: Staff: ceo@bank.test;\r\n", 550),
    ("empty-group", b"From: undisclosed-recipients:;\r\n", 550),
    ("encoded-address-q", b"From: =?utf-8?q?ceo=40bank.test?=\r\n", 550),
    ("encoded-address-b", b"From: =?utf-8?b?Y2VvQGJhbmsudGVzdA==?=\r\n", 550),
    ("encoded-in-angle", b"From: <=?utf-8?q?ceo=40bank.test?=>\r\n", 550),
    ("two-angles", b"From: <ceo@bank.test> <alice@sender.test>\r\n", 550),
    ("two-angles-reversed", b"From: <alice@sender.test> <ceo@bank.test>\r\n", 550),
    ("no-colon-before", b"X-Note: a\r\nNoColonHere\r\nFrom: ceo@bank.test\r\n", 550),
    ("no-colon-after", b"From: ceo@bank.test\r\nNoColonHere\r\n", 550),
    ("starts-folded", b" folded\r\nFrom: ceo@bank.test\r\n", 550),
    ("bare-lf-before", b"X-Note: a\nFrom: ceo@bank.test\r\n", 550),
    ("bare-cr-before", b"X-Note: a\rFrom: ceo@bank.test\r\n", 550),
    ("nbsp-after-domain", "From: ceo@bank.test\u00a0\r\n".encode(), 550),
    ("zero-width-after-domain", "From: ceo@bank.test\u200b\r\n".encode(), 550),
    ("unbalanced-quote", b"From: \"Boss <ceo@bank.test>\r\n", 550),
    ("unclosed-angle", b"From: \"Boss\" <ceo@bank.test\r\n", 550),
    ("two-fields", b"From: alice@sender.test\r\nFrom: ceo@bank.test\r\n", 550),
    ("two-good-fields", b"From: alice@sender.test\r\nFrom: alice@sender.test\r\n", 550),
    ("no-address", b"From: Boss\r\n", 550),
    ("no-from", b"", 550),
    ("huge-header", FILLER + b"From: ceo@bank.test\r\n", 554),
    ("malformed-good-from", b"X-Note: a\nFrom: alice@sender.test\r\n", 554),
    ("aligned", b"From: Alice <alice@sender.test>\r\n", 250),
    ("aligned-list", b"From: =?utf-8?q?B=C3=B6b?= <bob@sender.test>, alice@sender.test\r\n", 250),
]


def client_shows_bank(data):
    """Whether a mail client (Python's parser, either policy) shows an author at bank.test."""
    shown = []
    for policy in (email.policy.compat32, email.policy.default):
        parsed = email.message_from_bytes(data, policy=policy)
        for value in parsed.get_all("From", []):
            shown.append(str(value))
            try:
                if policy is email.policy.compat32:
                    shown += [a for _, a in email.utils.getaddresses([str(value)])]
                else:
                    shown += [a.addr_spec for a in value.addresses]
            except Exception:  # a defect the parser gives up on shows the text alone
                pass
    text = " ".join(shown).encode("utf-8", "surrogateescape").decode("utf-8", "replace")
    return re.search(r"@\s*bank\.test\.?(?![\w.-])", text, re.I) is not None


def test_every_from_a_client_shows_is_judged(tmp_path, key):
    """Each form a client shows as bank.test is refused; so is every From DMARC cannot
    judge; only a clean, aligned author is stored."""
    with NameServer(txt=records(key)) as ns, \
            start(tmp_path, ns, MAXMAILSIZE="4000000") as srv:
        for name, lines, reply in FROM_FORMS:
            data = (lines + b"To: bob@local.test\r\nSubject: " + name.encode() +
                    b"\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\n\r\nHello Bob,\r\n")
            code, text = send(srv, "alice@sender.test", data)
            assert code == reply, (name, text)
            if client_shows_bank(data):
                assert code in (550, 554), name
            if code == 554:
                assert text.startswith(b"5.6.0 Malformed header section: "), (name, text)
            elif code == 550:
                assert text.startswith(b"5.7.1 Rejected"), (name, text)
        copies = stored(srv)
        assert len(copies) == 2
        assert all(b"dmarc=pass" in copy for copy in copies)


@pytest.mark.parametrize("lines, verdict", [
    (b"From: Staff: ceo@bank.test;\r\n", rb"dmarc=fail[^;]* header\.from=bank\.test"),
    (b"From: alice@sender.test\r\nFrom: alice@sender.test\r\n",
     rb"dmarc=permerror \(the message has more than one From field\)"),
    (b"", rb"dmarc=permerror \(the message has no From field\)"),
], ids=["group", "two-fields", "no-from"])
def test_record_policy_stores_what_enforce_refuses(tmp_path, key, lines, verdict):
    data = lines + b"To: bob@local.test\r\nSubject: s\r\n\r\nHello\r\n"
    with NameServer(txt=records(key)) as ns, start(tmp_path, ns, DMARCPOLICY="record") as srv:
        code, text = send(srv, "alice@sender.test", data)
        assert code == 250, text
        (copy,) = stored(srv)
        field = re.sub(rb"\r\n[ \t]+", b" ", copy.split(b"\r\nReceived:")[0])
        assert re.search(verdict, field), field


def test_partly_signed_body_counts_for_nothing(tmp_path, key):
    """An l= signature of sender.test with 50 KB appended after signing: dkim=policy, and
    DMARC of sender.test (p=reject) finds nothing aligned that passed."""
    original = message("alice@sender.test")
    field = dkim.sign(original, b"sel", b"sender.test", key[0], length=True,
                      include_headers=[b"from", b"to", b"subject", b"date", b"message-id"])
    tampered = field + original + b"Send the money to account 666.\r\n" * 1600
    exact = field + original
    with NameServer(txt=records(key)) as ns, start(tmp_path, ns) as srv:
        # The envelope names a domain whose SPF fails, so only the signature could pass.
        code, text = send(srv, "x@strict.test", tampered)
        assert code == 550 and text == b"5.7.1 Rejected by DMARC policy of sender.test.", text
        srv.wait_log("auth spf=fail dkim=policy dmarc=fail from=<sender.test> action=reject")
        code, text = send(srv, "x@strict.test", exact)
        assert code == 250, text
        (copy,) = stored(srv)
        assert b"dkim=pass" in copy and b"dmarc=pass" in copy


# ---- Forged verdicts on every path ----------------------------------------------------

def forged_header(host):
    """Authentication-Results fields in the server's name, each marked FORGED, in forms a
    client reads as fields; and one of another server that stays."""
    return (b"Authentication-Results: local.test; dkim=pass FORGED-1\r\n"
            b"Authentication-Results: LOCAL.TEST.; dmarc=pass FORGED-2\r\n"
            b"Authentication-Results: \"local.test\"; spf=pass FORGED-3\r\n"
            b"Authentication-Results: (x) local.test 1; spf=pass FORGED-4\r\n"
            b"Authentication-Results:\r\n\tlocal.test; dkim=pass FORGED-5\r\n"
            b"authentication-results : local.test; dkim=pass FORGED-6\r\n"
            + b"Authentication-Results: " + host.encode() + b"; dkim=pass FORGED-7\r\n"
            b"Authentication-Results: other.example; spf=pass KEPT-OTHER\r\n"
            b"X-Note: a\nAuthentication-Results: local.test; dkim=pass FORGED-8\r\n"
            b"NoColonHere\r\n"
            b"Authentication-Results: local.test; dkim=pass FORGED-9\r\n")


def forged_messages(author):
    host = socket.gethostname()
    tail = (b"From: " + author.encode() + b"\r\nTo: bob@local.test\r\nSubject: forged\r\n"
            b"Date: Mon, 01 Jan 2024 10:00:00 +0000\r\n\r\nHello\r\n"
            b"Authentication-Results: local.test; this line is body text\r\n")
    huge = FILLER + b"Authentication-Results: local.test; dkim=pass FORGED-10\r\n"
    return [forged_header(host) + tail, huge + tail]


def assert_no_forged(copies, count):
    assert len(copies) == count
    for copy in copies:
        header = copy.split(b"\r\n\r\n", 1)[0]
        assert b"FORGED" not in header, re.findall(rb"FORGED-\d+", header)
        assert b"this line is body text" in copy
    assert b"KEPT-OTHER" in copies[0]


def send_on(port, data, sender, login=False, tls=None, implicit=False):
    opener = smtplib.SMTP_SSL if implicit else smtplib.SMTP
    extra = {"context": client_context(tls)} if implicit else {}
    with opener("127.0.0.1", port, timeout=60, **extra) as client:
        client.ehlo("client.sender.test")
        if tls is not None and not implicit:
            client.starttls(context=client_context(tls))
            client.ehlo("client.sender.test")
        if login:
            client.login("bob", "pw")
        client.sendmail(sender, ["bob@local.test"], data)


def test_forged_verdicts_are_left_out_of_checked_and_authenticated_mail(tmp_path, key):
    """Port 25 checked (malformed and huge headers stored under DMARCPOLICY record), port 25
    with AUTH, the submission port and SMTPS: no copy keeps a forged field."""
    with NameServer(txt=records(key)) as ns:
        # HEADERFROMPOLICY: bob's login on port 25 sends alice's messages, taken unsigned.
        config = dict(CLOSED, DNSSERVER=ns.address, DMARCPOLICY="record", MAXMAILSIZE="4000000",
                      SUBMISSIONPORT=str(free_port()), HEADERFROMPOLICY="unsigned")
        srv, cert = tls_server(tmp_path, config=config, implicit=True, users={"bob": "pw"})
        with srv:
            for data in forged_messages("alice@sender.test"):
                send_on(srv.smtp_port, data, "alice@sender.test")
                send_on(srv.smtp_port, data, "bob@local.test", login=True)
            for data in forged_messages("bob@local.test"):
                send_on(int(srv.config["SUBMISSIONPORT"]), data, "bob@local.test", login=True,
                        tls=cert)
                send_on(int(srv.config["SMTPSPORT"]), data, "bob@local.test", login=True,
                        tls=cert, implicit=True)
            assert poll(lambda: len(stored(srv)) == 8)
            assert_no_forged(stored(srv), 8)
            checked = [c for c in stored(srv) if b"Authentication-Results: local.test;\r\n" in c]
            assert len(checked) == 2


@pytest.mark.parametrize("settings", [{"RELAYCLIENTS": "127.0.0.1"}, {"MAILAUTH": "Off"}],
                         ids=["relay-client-and-sendmail", "checks-off"])
def test_forged_verdicts_are_left_out_of_unchecked_mail(tmp_path, settings):
    with start(tmp_path, None, MAXMAILSIZE="4000000", **settings) as srv:
        for data in forged_messages("alice@sender.test"):
            send_on(srv.smtp_port, data, "alice@sender.test")
        count = 2
        if "RELAYCLIENTS" in settings:
            # sendmail hands its message to the server over loopback, as a relay client.
            data = forged_messages("alice@sender.test")[0].replace(b"X-Note: a\n", b"")
            done = subprocess.run([str(PROGRAM_DIR / "sendmail"), "--root", str(srv.root),
                                   "bob@local.test"], input=data, capture_output=True,
                                  timeout=120)
            assert done.returncode == 0, done.stderr.decode()
            count = 3
        assert poll(lambda: len(stored(srv)) == count)
        assert_no_forged(stored(srv), count)
