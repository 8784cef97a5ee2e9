"""Who may relay, against the real server: every gate (none, SMTP AUTH, POP-before-SMTP,
RELAYCLIENTS) against every kind of recipient (local user, accepted domain, other domain),
on port 25, the submission port and the implicit-TLS port. On port 25 mail for a local user
or an accepted domain is taken from anyone; mail for another domain only through a gate, and
no setting opens relaying by itself. On the other two ports nothing is taken without a
login. Every combination of POPBEFORESMTP and the AUTH switches, and the forms of
RELAYCLIENTS, are tables of the session's unit tests (tests/smtp/relay_rules_test.cc); here
each port runs end to end once, one of them with no login mechanism on."""
import base64
import hashlib
import hmac
import poplib

import pytest

from brevlin import Server, free_port
from smtp_dialog import SmtpDialog
from tls_support import client_context, make_certificate, tls_server

REFUSED = "550 POP3 auth first before RCPT."
MUST_LOG_IN = "530 5.7.0 Authentication required."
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
GATES = ["none", "auth", "pop", "relayclients"]
def open_dialog(srv, port, source):
    """A conversation on `port`, over TLS on the submission and implicit-TLS ports."""
    if port == "smtps":
        return SmtpDialog(int(srv.config["SMTPSPORT"]), source=source, timeout=30,
                          context=client_context(srv.cert))
    if port == "smtp":
        return SmtpDialog(srv.smtp_port, source=source, timeout=30)
    smtp = SmtpDialog(int(srv.config["SUBMISSIONPORT"]), source=source, timeout=30)
    assert smtp.command("EHLO client.example").startswith("250 ")
    assert smtp.command("STARTTLS") == "220 Ready to start TLS"
    smtp.start_tls(client_context(srv.cert))
    return smtp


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
    message then goes through DATA, as far as anything was taken. A refused MAIL gives its
    reply alone."""
    source = LISTED_CLIENT if gate == "relayclients" else NOT_LISTED_CLIENT
    with open_dialog(srv, port, source) as smtp:
        assert smtp.command("EHLO client.example").startswith("250 ")
        if gate == "auth":
            authenticate(smtp, auth)
        # A user sends as itself on the ports for users.
        sender = "sender@example.org" if port == "smtp" else "bob@localhost"
        reply = smtp.command(f"MAIL FROM:<{sender}>")
        if not reply.startswith("250 "):
            return {"mail": reply}
        replies = {kind: smtp.command(f"RCPT TO:<{address}>")
                   for kind, address in RECIPIENTS.items()}
        assert smtp.command("DATA").startswith("354 ")
        smtp.send(b"Subject: relay rules\r\n\r\nhello\r\n.")
        assert smtp.reply()[-1].startswith("250 ")
        return replies


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """One certificate for the module's TLS servers."""
    return make_certificate(tmp_path_factory.mktemp("pki"))


# Each port once: port 25 with its gates open as far as they go, the submission port with
# AUTH PLAIN, and the implicit-TLS port with no login mechanism at all (AUTH refused, so
# nothing is taken there).
@pytest.mark.parametrize("port, pop, auth", [
    ("smtp", "On", "cram-md5"),
    ("submission", "On", "plain"),
    ("smtps", "Off", "all-no"),
], ids=["smtp", "submission", "smtps-without-logins"])
def test_who_may_relay(tmp_path, pki, port, pop, auth):
    # One conversation after another from one address: a worker still closing the last one
    # must not count against that address's share of the pool (that share has its own test).
    config = dict(AUTH_SETTINGS[auth], POPBEFORESMTP=pop, RELAYCLIENTS=LISTED_CLIENT,
                  MAXCLIENTCONNECTIONS="0")
    if port == "smtp":
        srv = Server(tmp_path, config=config, users={"bob": "pw"}, rcpthosts=["accepted.example"])
    else:
        config["SUBMISSIONPORT"] = str(free_port())
        srv, srv.cert = tls_server(tmp_path, config=config, implicit=True, users={"bob": "pw"},
                                   rcpthosts=["accepted.example"], pki=pki)
    with srv:
        got, want = {}, {}
        # The POP3 login last: its record would open the gate for 127.0.0.1 afterwards.
        for gate in GATES:
            if gate == "pop":
                pop3_login(srv)
            got[gate] = conversation(srv, port, gate, auth)
            if port == "smtp":
                want[gate] = {"local": "250 ok", "accepted": "250 ok",
                              "other": "250 ok" if may_relay(gate, pop, auth) else REFUSED}
            elif gate == "auth" and auth != "all-no":
                want[gate] = {"local": "250 ok", "accepted": "250 ok", "other": "250 ok"}
            else:
                want[gate] = {"mail": MUST_LOG_IN}
        assert got == want


def test_relay_client_list_with_a_malformed_entry_stops_the_start(tmp_path):
    # A malformed entry would open nothing (not "0.0.0.0/0", everyone; not a word), but a
    # list other than the one meant is not run on: the start names both and ends.
    config = {"POPBEFORESMTP": "Off", "UseSMTPAuthCramMD5": "No",
              "RELAYCLIENTS": "0.0.0.0/0, bogus ,127.0.0.2"}
    srv = Server(tmp_path, config=config, users={"bob": "pw"}, start=False)
    with srv:
        srv.start(wait=False)
        assert srv.proc.wait(timeout=60) == 1
        srv.stop()
        assert 'holds "0.0.0.0/0", "bogus", not an address or network' in srv.output
        assert "config.txt has errors: the server does not start." in srv.output


# The other forms of the list are a table of the session's unit tests.
@pytest.mark.parametrize("relay_clients, want", [
    (None, "250 ok"),  # the default: loopback, so local programs can send
    ("", REFUSED),     # set empty: nobody
], ids=["default", "empty"])
def test_relay_clients_setting(tmp_path, relay_clients, want):
    config = {"POPBEFORESMTP": "Off", "UseSMTPAuthCramMD5": "No"}
    if relay_clients is not None:
        config["RELAYCLIENTS"] = relay_clients
    with Server(tmp_path, config=config) as srv, SmtpDialog(srv.smtp_port) as smtp:
        assert smtp.command("MAIL FROM:<a@example.org>").startswith("250 ")
        assert smtp.command("RCPT TO:<x@elsewhere.org>") == want
