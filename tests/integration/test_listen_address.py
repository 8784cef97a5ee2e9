"""LISTENADDRESS against the real server: only the listed local addresses are served, an
IPv6 address serves both protocols, and a POP3 login over IPv6 opens relaying for that
client's address."""
import poplib
import socket

import pytest

from brevlin import Server, wait_port
from smtp_dialog import SmtpDialog


def reachable(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family) as s:
        s.settimeout(5)
        return s.connect_ex((host, port)) == 0


def test_listed_address_only(tmp_path):
    config = {"LISTENADDRESS": "127.0.0.1"}
    with Server(tmp_path, config=config) as srv:
        assert wait_port(srv.pop3_port)  # the start waited for SMTP only
        for port in (srv.smtp_port, srv.pop3_port):
            assert reachable("127.0.0.1", port)
            assert not reachable("127.0.0.2", port)  # another local address
            assert not reachable("::1", port)


def test_ipv6_serves_both_protocols_and_a_pop3_login_opens_relaying(tmp_path):
    # No AUTH, and ::1 not among the relay clients: POP3 is the gate.
    config = {"LISTENADDRESS": "::1", "UseSMTPAuthCramMD5": "No", "RELAYCLIENTS": "192.0.2.0/24"}
    with Server(tmp_path, config=config, users={"bob": "pw"}) as srv:
        assert wait_port(srv.pop3_port, host="::1")  # the start waited for SMTP only
        assert not reachable("127.0.0.1", srv.smtp_port)
        with SmtpDialog(srv.smtp_port, host="::1") as smtp:
            assert smtp.command("MAIL FROM:<bob@localhost>").startswith("250")
            assert smtp.command("RCPT TO:<x@elsewhere.example>") == \
                "550 POP3 auth first before RCPT."
            pop = poplib.POP3("::1", srv.pop3_port, timeout=30)
            pop.user("bob")
            assert pop.pass_("pw").startswith(b"+OK")
            pop.quit()
            # The record is a plain file name: the address with "_" for ":".
            assert (srv.home / "popauth" / "__1.pbs").is_file()
            assert smtp.command("RCPT TO:<x@elsewhere.example>") == "250 ok"
        srv.wait_log("bob logged in(::1).")


def test_default_listens_on_ipv4_and_ipv6(tmp_path):
    with Server(tmp_path) as srv:
        for port in (srv.smtp_port, srv.pop3_port):
            assert wait_port(port, host="::1") and wait_port(port)
            for host in ("127.0.0.1", "::1"):
                family = socket.AF_INET6 if ":" in host else socket.AF_INET
                with socket.socket(family) as s:
                    s.settimeout(10)
                    s.connect((host, port))
                    assert s.recv(1024)[:4] in (b"220 ", b"+OK ")
