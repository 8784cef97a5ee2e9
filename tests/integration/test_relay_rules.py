"""Who may relay, against the real server: every gate (none, SMTP AUTH, POP-before-SMTP,
RELAYCLIENTS) against every kind of recipient (local user, accepted domain, other domain),
under every combination of POPBEFORESMTP and the AUTH switches. Mail for a local user or an
accepted domain is taken from anyone; mail for another domain only through a gate, and no
setting opens relaying by itself."""
import base64
import hashlib
import hmac
import itertools
import poplib

import pytest

from brevlin import Server
from smtp_dialog import SmtpDialog

REFUSED = "550 POP3 auth first before RCPT."
RECIPIENTS = {"local": "bob@localhost", "accepted": "x@accepted.example",
              "other": "x@elsewhere.org"}
# The tests' client, 127.0.0.1, is loopback and so a relay client by default. Here only a
# second loopback address is listed: a conversation from it is the RELAYCLIENTS gate, one
# from 127.0.0.1 is not.
LISTED_CLIENT = "127.0.0.2"
NOT_LISTED_CLIENT = "127.0.0.1"
AUTH_SETTINGS = {
    "all-no": {"UseSMTPAuthPlain": "No", "UseSMTPAuthLogin": "No", "UseSMTPAuthCramMD5": "No"},
    "plain": {"UseSMTPAuthPlain": "Yes", "UseSMTPAuthLogin": "No", "UseSMTPAuthCramMD5": "No"},
    "cram-md5": {},  # the default: CRAM-MD5 only
}
POP_SETTINGS = ["On", "Off"]
GATES = ["none", "auth", "pop", "relayclients"]
# Where the client speaks SMTP; a port with rules of its own is one more entry here.
PORTS = ["smtp"]


def smtp_port(srv, port):
    return {"smtp": srv.smtp_port}[port]


def authenticate(smtp, auth):
    """Logs in as bob with the mechanism the settings enable; with none enabled, shows that
    AUTH is refused. True when the client is authenticated."""
    if auth == "all-no":
        assert smtp.command("AUTH PLAIN " + base64.b64encode(b"\0bob\0pw").decode()) == \
            "504 Command parameter not implemented"
        return False
    if auth == "plain":
        reply = smtp.command("AUTH PLAIN " + base64.b64encode(b"\0bob\0pw").decode())
    else:
        challenge = base64.b64decode(smtp.command("AUTH CRAM-MD5")[4:])
        digest = hmac.new(b"pw", challenge, hashlib.md5).hexdigest()
        reply = smtp.command(base64.b64encode(f"bob {digest}".encode()).decode())
    assert reply == "235 Authentication successful"
    return True


def pop3_login(srv):
    pop = poplib.POP3("127.0.0.1", srv.pop3_port, timeout=30)
    pop.user("bob")
    assert pop.pass_("pw").startswith(b"+OK")
    pop.quit()


def may_relay(gate, pop, auth):
    return (gate == "auth" and auth != "all-no") or (gate == "pop" and pop == "On") or \
        gate == "relayclients"


def conversation(srv, port, gate, auth):
    """The RCPT reply for each kind of recipient in one conversation through `gate`; the
    message then goes through DATA, as far as anything was taken."""
    source = LISTED_CLIENT if gate == "relayclients" else NOT_LISTED_CLIENT
    with SmtpDialog(smtp_port(srv, port), source=source, timeout=30) as smtp:
        assert smtp.command("EHLO client.example").startswith("250 ")
        if gate == "auth":
            authenticate(smtp, auth)
        assert smtp.command("MAIL FROM:<sender@example.org>").startswith("250 ")
        replies = {kind: smtp.command(f"RCPT TO:<{address}>")
                   for kind, address in RECIPIENTS.items()}
        assert smtp.command("DATA").startswith("354 ")
        smtp.send(b"Subject: relay rules\r\n\r\nhello\r\n.")
        assert smtp.reply()[-1].startswith("250 ")
        return replies


@pytest.mark.parametrize("port", PORTS)
@pytest.mark.parametrize("pop, auth", list(itertools.product(POP_SETTINGS, AUTH_SETTINGS)),
                         ids=[f"pop-{p}-auth-{a}"
                              for p, a in itertools.product(POP_SETTINGS, AUTH_SETTINGS)])
def test_who_may_relay(tmp_path, port, pop, auth):
    config = dict(AUTH_SETTINGS[auth], POPBEFORESMTP=pop, RELAYCLIENTS=LISTED_CLIENT)
    with Server(tmp_path, config=config, users={"bob": "pw"},
                rcpthosts=["accepted.example"]) as srv:
        got, want = {}, {}
        # The POP3 login last: its record would open the gate for 127.0.0.1 afterwards.
        for gate in GATES:
            if gate == "pop":
                pop3_login(srv)
            got[gate] = conversation(srv, port, gate, auth)
            want[gate] = {"local": "250 ok", "accepted": "250 ok",
                          "other": "250 ok" if may_relay(gate, pop, auth) else REFUSED}
        assert got == want


def test_relay_client_list_edge_cases(tmp_path):
    # A malformed entry is named at start and opens nothing: not "0.0.0.0/0" (everyone),
    # not a word. The good entry beside them still counts.
    config = {"POPBEFORESMTP": "Off", "UseSMTPAuthCramMD5": "No",
              "RELAYCLIENTS": "0.0.0.0/0, bogus ,127.0.0.2"}
    with Server(tmp_path, config=config, users={"bob": "pw"}) as srv:
        for entry in ("0.0.0.0/0", "bogus"):
            line = srv.wait_log(f'RELAYCLIENTS entry "{entry}" is not an address or network; '
                                "ignored.")
            assert line.startswith("<19>")  # mail facility, error
        for source, want in [(NOT_LISTED_CLIENT, REFUSED), (LISTED_CLIENT, "250 ok")]:
            with SmtpDialog(srv.smtp_port, source=source) as smtp:
                assert smtp.command("MAIL FROM:<a@example.org>").startswith("250 ")
                assert smtp.command("RCPT TO:<x@elsewhere.org>") == want, source


@pytest.mark.parametrize("relay_clients, want", [
    (None, "250 ok"),  # the default: loopback, so local programs can send
    ("", REFUSED),     # set empty: nobody
    ("192.0.2.0/24, 2001:db8::/32", REFUSED),
    ("127.0.0.1", "250 ok"),
], ids=["default", "empty", "other-networks", "one-address"])
def test_relay_clients_setting(tmp_path, relay_clients, want):
    config = {"POPBEFORESMTP": "Off", "UseSMTPAuthCramMD5": "No"}
    if relay_clients is not None:
        config["RELAYCLIENTS"] = relay_clients
    with Server(tmp_path, config=config) as srv, SmtpDialog(srv.smtp_port) as smtp:
        assert smtp.command("MAIL FROM:<a@example.org>").startswith("250 ")
        assert smtp.command("RCPT TO:<x@elsewhere.org>") == want
