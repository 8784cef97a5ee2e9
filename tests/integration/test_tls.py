"""TLS on every connection of the server, with real clients against a certificate made by
each test: STARTTLS and STLS, the implicit-TLS ports, the rule that keeps plain-text
passwords off unprotected connections, and a certificate that cannot be loaded."""
import base64
import hashlib
import hmac
import os
import pathlib
import poplib
import re
import shutil
import signal
import smtplib
import socket
import ssl
import subprocess
import threading

import pytest

from brevlin import Server, SyslogCapture, free_port, poll, wait_port
from rundle_support import NameServer, bare_root, run_rundle, write_entry
from tls_support import client_context, make_certificate, tls_server

# bob's own message, complete as a mail program writes it: the server adds nothing.
MESSAGE = (b"From: bob@localhost\r\nTo: bob@localhost\r\nSubject: tls\r\n"
           b"Date: Mon, 01 Jan 2024 10:00:00 +0000\r\nMessage-ID: <tls@localhost>\r\n"
           b"\r\nover TLS\r\n")
USERS = {"bob": "bob-pw", "postmaster": "pm-pw"}


def mailbox(srv, user):
    folder = srv.home / "local" / user
    return sorted(folder.glob("*.txt"))


class Conversation:
    """A raw line conversation over a socket that can be wrapped in TLS midway."""

    def __init__(self, port, context=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        if context is not None:
            self.sock = context.wrap_socket(self.sock, server_hostname="localhost")
        self.buf = b""

    def line(self):
        while b"\r\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                return None
            self.buf += data
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode("latin-1")

    def smtp_reply(self):
        """The lines of one SMTP reply."""
        lines = [self.line()]
        while lines[-1] is not None and lines[-1][3:4] == "-":
            lines.append(self.line())
        return lines

    def send(self, text):
        self.sock.sendall(text.encode("latin-1"))

    def start_tls(self, context):
        assert self.buf == b"", "bytes left before the handshake"
        self.sock = context.wrap_socket(self.sock, server_hostname="localhost")

    def close(self):
        self.sock.close()


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """One certificate for the module's servers that have nothing to show about their own."""
    return make_certificate(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def server(tmp_path, pki):
    # TLSREQUIREDFORPLAIN left to its default, which a certificate turns on.
    srv, cert = tls_server(tmp_path, users=USERS, plain_logins=False, pki=pki,
                           config={"UseSMTPAuthPlain": "Yes", "UseSMTPAuthLogin": "Yes"})
    srv.cert = cert
    yield srv
    srv.close()


def test_smtplib_starttls_login_and_the_received_line(server):
    with smtplib.SMTP("127.0.0.1", server.smtp_port, timeout=30) as client:
        client.ehlo("client.test")
        assert client.has_extn("starttls")
        assert not client.has_extn("auth")
        client.starttls(context=client_context(server.cert))
        code, _ = client.ehlo("client.test")
        assert code == 250 and not client.has_extn("starttls")
        assert client.esmtp_features["auth"].split() == ["PLAIN", "LOGIN", "CRAM-MD5"]
        client.login("bob", "bob-pw")
        client.sendmail("bob@localhost", ["bob@localhost"], MESSAGE)
    files = poll(lambda: mailbox(server, "bob"))
    lines = files[0].read_bytes().split(b"\r\n")
    assert re.match(rb"    by localhost with ESMTPSA id \S+ for <bob@localhost>; ", lines[2]), lines[2]
    assert server.wait_log("TLS started (TLSv1.")
    # The letter to the postmaster names the TLS files, never what the key holds.
    letter = b"".join(f.read_bytes() for f in mailbox(server, "postmaster"))
    assert b"TLSCERTFILE: \\tolvane\\cert.pem" in letter and b"PRIVATE KEY" not in letter


def test_plain_message_keeps_its_received_line(server):
    with smtplib.SMTP("127.0.0.1", server.smtp_port, timeout=30) as client:
        client.sendmail("bob@localhost", ["bob@localhost"], MESSAGE)
    lines = poll(lambda: mailbox(server, "bob"))[0].read_bytes().split(b"\r\n")
    assert re.match(rb"    by localhost with ESMTP id \S+ for <bob@localhost>; ", lines[2]), lines[2]


def test_session_starts_over_after_starttls(server):
    c = Conversation(server.smtp_port)
    assert c.line().startswith("220 ")
    c.send("EHLO client.test\r\n")
    assert "250-STARTTLS" in c.smtp_reply()
    c.send("MAIL FROM:<bob@localhost>\r\n")
    assert c.smtp_reply() == ["250 Requested mail action okay, completed"]
    c.send("STARTTLS extra\r\n")
    assert c.smtp_reply()[0].startswith("501 ")
    c.send("STARTTLS\r\n")
    assert c.smtp_reply() == ["220 Ready to start TLS"]
    c.start_tls(client_context(server.cert))
    # The envelope given in the clear is gone.
    c.send("RCPT TO:<bob@localhost>\r\n")
    assert c.smtp_reply()[0].startswith("503 ")
    c.send("EHLO client.test\r\n")
    assert "250-STARTTLS" not in c.smtp_reply()
    c.send("STARTTLS\r\n")
    assert c.smtp_reply()[0].startswith("503 ")
    c.close()


@pytest.mark.parametrize("port_name, start, follower, probe, first_reply", [
    ("smtp_port", "EHLO x\r\nSTARTTLS\r\n", "RSET", "NOOP", "250 Requested mail action okay"),
    ("pop3_port", "STLS\r\n", "NOOP", "CAPA", "+OK Capability list follows"),
], ids=["smtp", "pop3"])
def test_lines_pipelined_after_the_upgrade_are_dropped(server, port_name, start, follower,
                                                       probe, first_reply):
    c = Conversation(getattr(server, port_name))
    c.line()
    # The upgrade command and the next command arrive in one segment.
    c.send(start + follower + "\r\n")
    reply = c.line()
    while not reply.startswith(("220 ", "+OK B")):
        reply = c.line()
    c.start_tls(client_context(server.cert))
    c.send(probe + "\r\n")
    # The first answer inside TLS is the probe's, not one to the command sent in the clear.
    assert c.line().startswith(first_reply)
    c.close()


def test_no_login_before_tls_where_a_certificate_is_loaded(server):
    c = Conversation(server.smtp_port)
    c.line()
    c.send("EHLO x\r\n")
    assert not any(l[4:].startswith("AUTH") for l in c.smtp_reply())
    for command in ("AUTH PLAIN " + base64.b64encode(b"\0bob\0bob-pw").decode(), "AUTH LOGIN",
                    "AUTH CRAM-MD5"):
        c.send(command + "\r\n")
        assert c.smtp_reply() == ["538 5.7.11 Encryption required for requested "
                                  "authentication mechanism"], command
    # Over TLS every mechanism is offered and taken.
    c.send("STARTTLS\r\n")
    assert c.line().startswith("220 ")
    c.start_tls(client_context(server.cert))
    c.send("EHLO x\r\n")
    assert "250-AUTH PLAIN LOGIN CRAM-MD5" in c.smtp_reply()
    c.send("AUTH CRAM-MD5\r\n")
    challenge = base64.b64decode(c.smtp_reply()[0][4:])
    digest = hmac.new(b"bob-pw", challenge, hashlib.md5).hexdigest()
    c.send(base64.b64encode(b"bob " + digest.encode()).decode() + "\r\n")
    assert c.smtp_reply()[0].startswith("235 ")
    c.close()

    pop = poplib.POP3("127.0.0.1", server.pop3_port, timeout=30)
    assert "USER" not in pop.capa() and "STLS" in pop.capa()
    stamp = re.search(rb"<[^>]+>", pop.getwelcome()).group(0)
    digest = hashlib.md5(stamp + b"bob-pw").hexdigest()
    for command in ("USER bob", "PASS bob-pw", "APOP bob %s" % digest):
        with pytest.raises(poplib.error_proto, match="Use STLS first: no login is taken without"):
            pop._shortcmd(command)
    pop.quit()


@pytest.mark.parametrize("switch", ["No", "off"])
def test_logins_before_tls_when_the_admin_allows_them(tmp_path, pki, switch):
    srv, _ = tls_server(tmp_path, users=USERS, pki=pki,
                        config={"UseSMTPAuthPlain": "Yes", "TLSREQUIREDFORPLAIN": switch})
    try:
        c = Conversation(srv.smtp_port)
        c.line()
        c.send("EHLO x\r\n")
        assert "250-AUTH PLAIN CRAM-MD5" in c.smtp_reply()
        c.send("AUTH PLAIN " + base64.b64encode(b"\0bob\0bob-pw").decode() + "\r\n")
        assert c.smtp_reply()[0].startswith("235 ")
        c.close()
        pop = poplib.POP3("127.0.0.1", srv.pop3_port, timeout=30)
        assert "USER" in pop.capa()
        pop.user("bob")
        pop.pass_("bob-pw")
        pop.quit()
    finally:
        srv.close()


def test_poplib_stls_and_capa(server):
    (server.home / "local" / "bob" / "00001a2b-20260301-120000-001.txt").write_bytes(MESSAGE)
    pop = poplib.POP3("127.0.0.1", server.pop3_port, timeout=30)
    before = pop.capa()
    assert {"TOP", "UIDL", "STLS", "IMPLEMENTATION"} <= set(before)
    assert before["IMPLEMENTATION"][0] == "Brevlin"
    pop.stls(client_context(server.cert))
    after = pop.capa()
    assert "STLS" not in after and "USER" in after
    pop.user("bob")
    pop.pass_("bob-pw")
    assert pop.stat() == (1, len(MESSAGE))
    assert b"\r\n".join(pop.retr(1)[1]) + b"\r\n" == MESSAGE
    pop.quit()


@pytest.mark.parametrize("protocol", ["smtp", "pop3"])
def test_openssl_s_client_starttls(server, protocol):
    port = server.smtp_port if protocol == "smtp" else server.pop3_port
    script = "EHLO client.test\r\nQUIT\r\n" if protocol == "smtp" else "CAPA\r\nQUIT\r\n"
    run = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port,
                          "-starttls", protocol, "-CAfile", str(server.cert),
                          "-verify_return_error", "-quiet", "-crlf"],
                         input=script.replace("\r\n", "\n").encode(), capture_output=True,
                         timeout=60)
    out = run.stdout.decode("latin-1")
    assert run.returncode == 0, run.stderr
    assert ("250-AUTH PLAIN LOGIN CRAM-MD5" in out) if protocol == "smtp" else ("\nUSER" in out)


def test_curl_sends_and_reads_with_ssl_reqd(server, tmp_path):
    message = tmp_path / "message.txt"
    message.write_bytes(MESSAGE)
    common = ["curl", "-sS", "--max-time", "60", "--ssl-reqd", "--cacert", str(server.cert),
              "--user", "bob:bob-pw"]
    subprocess.run(common + ["--url", "smtp://127.0.0.1:%d" % server.smtp_port,
                             "--mail-from", "bob@localhost", "--mail-rcpt", "bob@localhost",
                             "--upload-file", str(message)], check=True, timeout=90)
    poll(lambda: mailbox(server, "bob"))
    got = subprocess.run(common + ["--url",
                                        "pop3://127.0.0.1:%d/1" % server.pop3_port],
                         check=True, capture_output=True, timeout=90).stdout
    assert got.endswith(MESSAGE) and b"with ESMTPS" in got


def test_fetchmail_default_settings_upgrade_and_fetch(server, tmp_path):
    (server.home / "local" / "bob" / "00001a2b-20260301-120000-001.txt").write_bytes(MESSAGE)
    out = tmp_path / "delivered"
    rc = tmp_path / "fetchmailrc"
    rc.write_text('set no bouncemail\npoll localhost port %d protocol POP3\n'
                  '  user "bob" password "bob-pw" is "%s" here\n'
                  '  fetchall mda "cat >> %s"\n'
                  % (server.pop3_port, os.environ.get("USER", "root"), out))
    rc.chmod(0o600)
    # Trust in the test's certificate is all that is added to fetchmail's defaults.
    env = dict(os.environ, HOME=str(tmp_path), FETCHMAILHOME=str(tmp_path),
               SSL_CERT_FILE=str(server.cert))
    run = subprocess.run(["fetchmail", "-f", str(rc), "--nodetach", "--nosyslog", "-v",
                          "--pidfile", str(tmp_path / "pid")],
                         env=env, capture_output=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert b"STLS" in run.stdout + run.stderr
    # fetchmail puts its own Received line first.
    assert out.read_bytes().endswith(MESSAGE.replace(b"\r\n", b"\n"))


def test_implicit_tls_ports(tmp_path, pki):
    srv, cert = tls_server(tmp_path, users=USERS, implicit=True, pki=pki,
                           config={"UseSMTPAuthPlain": "Yes", "SMTPDTIMEOUT": "2"})
    try:
        smtps, pop3s = int(srv.config["SMTPSPORT"]), int(srv.config["POP3SPORT"])
        context = client_context(cert)
        for port, greeting in ((smtps, "220 localhost ESMTP"), (pop3s, "+OK <")):
            c = Conversation(port, context)
            assert c.line().startswith(greeting)
            c.close()
        message = tmp_path / "message.txt"
        bare = b"From: bob@localhost\r\nSubject: tls\r\n\r\nover TLS\r\n"
        message.write_bytes(bare)
        common = ["curl", "-sS", "--max-time", "60", "--cacert", str(cert)]
        subprocess.run(common + ["--user", "bob:bob-pw", "--url", "smtps://127.0.0.1:%d" % smtps,
                                 "--mail-from", "bob@localhost", "--mail-rcpt", "bob@localhost",
                                 "--upload-file", str(message)], check=True, timeout=90)
        poll(lambda: mailbox(srv, "bob"))
        got = subprocess.run(common + ["--user", "bob:bob-pw", "--url",
                                       "pop3s://127.0.0.1:%d/1" % pop3s],
                             check=True, capture_output=True, timeout=90).stdout
        # The port's submission rules add the Date, Message-ID and To the message lacks to
        # the end of its header section; its own bytes stay as they came.
        head, body = bare.split(b"\r\n\r\n", 1)
        assert re.search(re.escape(head) + rb"\r\nDate: [^\r\n]+\r\nMessage-ID: <[^>\r\n]+>"
                         rb"\r\nTo: undisclosed-recipients:;\r\n\r\n" + re.escape(body) + rb"\Z",
                         got), got
        assert b"with ESMTPSA" in got
        assert srv.wait_log("SMTPS Listen started.") and srv.wait_log("POP3S Listen started.")
        # A client that never starts its handshake is let go after the idle limit.
        silent = socket.create_connection(("127.0.0.1", smtps), timeout=30)
        assert silent.recv(100) == b""
        silent.close()
        assert srv.wait_log("TLS handshake failed: handshake timed out.")
    finally:
        srv.close()


def tls_first_line(port, context):
    """What a TLS client sees first: the first line over TLS, "<closed>" when the server
    closes before one (in or after the handshake), or "<ssl error REASON>" when the
    handshake breaks on bytes that are no TLS."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as tls:
                data = b""
                while b"\r\n" not in data:
                    chunk = tls.recv(1024)
                    if not chunk:
                        break
                    data += chunk
                line = data.split(b"\r\n", 1)[0].decode("latin-1")
                return line if b"\r\n" in data else "<closed>"
    except (ssl.SSLEOFError, ssl.SSLZeroReturnError, ConnectionResetError,
            ConnectionAbortedError, BrokenPipeError):
        return "<closed>"
    except ssl.SSLError as error:
        return "<ssl error %s>" % error.reason


@pytest.mark.parametrize("port_name, greeting, busy", [
    ("SMTPSPORT", "220 localhost ESMTP", "421 localhost Service busy, try again later."),
    ("POP3SPORT", "+OK <", "-ERR [SYS/TEMP] server busy, try again later."),
])
def test_busy_implicit_tls_port_answers_over_tls(tmp_path, pki, port_name, greeting, busy):
    srv, cert = tls_server(tmp_path, users=USERS, implicit=True, pki=pki,
                           config={"SMTPSERVERS": "1", "POP3SERVERS": "1"})
    try:
        port = int(srv.config[port_name])
        context = client_context(cert)
        holders = []

        def hold_the_worker():
            # The probe that saw the port open may still hold the worker for a moment.
            try:
                c = Conversation(port, context)
            except OSError:
                return False
            if (c.line() or "").startswith(greeting):
                holders.append(c)
                return True
            c.close()
            return False

        assert poll(hold_the_worker, timeout=30)
        holder = holders[0]
        # A burst while the only worker is taken: each client sees the busy reply over TLS
        # or a clean close, never plain text taken for a broken handshake.
        seen = []
        threads = [threading.Thread(target=lambda: seen.append(tls_first_line(port, context)))
                   for _ in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        assert len(seen) == 16
        assert set(seen) <= {busy, "<closed>"}, seen
        assert busy in seen
        holder.close()
        # The worker is free again: the next client is served.
        assert poll(lambda: tls_first_line(port, context).startswith(greeting), timeout=30)
    finally:
        srv.close()


def test_broken_key_file_stops_the_start(tmp_path):
    with pytest.raises(AssertionError, match="did not become ready"):
        tls_server(tmp_path, users=USERS, implicit=True,
                   key_text="-----BEGIN PRIVATE KEY-----\nbroken\n-----END PRIVATE KEY-----\n")
    out = (tmp_path / "tolvane-output.txt").read_text()
    assert "key.pem holds no PEM private key" in out, out
    assert "config.txt has errors: the server does not start." in out


# ---- Certificates where certbot keeps them ---------------------------------------------------

def certbot_layout(folder, name, number):
    """Certificate `number` of `name` the way certbot keeps it: the files in
    archive/NAME/ and live/NAME/fullchain.pem and privkey.pem as links to the newest.
    Returns (certificate path, live folder)."""
    archive = folder / "archive" / name
    cert, key = make_certificate(folder / "made" / str(number))
    archive.mkdir(parents=True, exist_ok=True)
    shutil.copy(cert, archive / ("fullchain%d.pem" % number))
    shutil.copy(key, archive / ("privkey%d.pem" % number))
    live = folder / "live" / name
    live.mkdir(parents=True, exist_ok=True)
    for kind in ("fullchain", "privkey"):
        link = live / (kind + ".pem")
        if link.is_symlink():
            link.unlink()
        link.symlink_to(archive / ("%s%d.pem" % (kind, number)))
    return archive / ("fullchain%d.pem" % number), live


def der(cert_path):
    return ssl.PEM_cert_to_DER_cert(pathlib.Path(cert_path).read_text())


def served_certificate(port):
    """The certificate (DER) the implicit-TLS port shows a new connection."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
        with context.wrap_socket(raw) as tls:
            return tls.getpeercert(binary_form=True)


def reload(srv):
    count = sum("settings reloaded." in line for line in srv.log_lines())
    srv.proc.send_signal(signal.SIGHUP)
    poll(lambda: sum("settings reloaded." in line for line in srv.log_lines()) > count)


def test_certificate_outside_the_root_is_reread_at_sighup(tmp_path):
    letsencrypt = tmp_path / "etc-letsencrypt"  # outside the device root (tmp_path/root)
    first, live = certbot_layout(letsencrypt, "example.org", 1)
    smtps = free_port()
    srv = Server(tmp_path, users=USERS, config={
        "TLSCERTFILE": str(live / "fullchain.pem"), "TLSKEYFILE": str(live / "privkey.pem"),
        "SMTPSPORT": str(smtps)})
    try:
        assert wait_port(smtps)
        assert served_certificate(smtps) == der(first)
        # A conversation whose EHLO offered STARTTLS before the renewal.
        early = Conversation(srv.smtp_port)
        early.line()
        early.send("EHLO x\r\n")
        assert "250-STARTTLS" in early.smtp_reply()

        # Renewal as certbot does it, then its deploy hook's reload.
        second, _ = certbot_layout(letsencrypt, "example.org", 2)
        reload(srv)
        line = srv.wait_log("TLS certificate reloaded (CN=localhost, valid until ")
        assert line.startswith("<22>"), line  # mail facility, informational
        assert served_certificate(smtps) == der(second)
        assert not any("takes effect at the next start" in l for l in srv.log_lines())
        # The conversation that started before goes on with the certificate it started with.
        early.send("STARTTLS\r\n")
        assert early.smtp_reply() == ["220 Ready to start TLS"]
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        early.start_tls(context)
        assert early.sock.getpeercert(binary_form=True) == der(first)
        early.close()

        # A broken renewal: the key of another certificate. The one in use stays.
        other, _ = make_certificate(tmp_path / "other")
        (live / "privkey.pem").unlink()
        (live / "privkey.pem").symlink_to(tmp_path / "other" / "key.pem")
        reload(srv)
        line = srv.wait_log("TLS certificate not reloaded")
        assert line.startswith("<19>"), line  # error
        assert ("%s: key does not match certificate); keeping the one loaded before."
                % (live / "privkey.pem")) in line, line
        assert served_certificate(smtps) == der(second)
    finally:
        srv.close()


@pytest.mark.parametrize("cert_setting, reason", [
    ("/nonexistent-brevlin/live/example.org/fullchain.pem",
     "/nonexistent-brevlin/live/example.org/fullchain.pem cannot be read: No such file or "
     "directory"),
    ("{pki}", "{pki} cannot be read: Is a directory"),
], ids=["missing", "folder"])
def test_certificate_file_that_cannot_be_read_stops_the_start(tmp_path, cert_setting, reason):
    cert, key = make_certificate(tmp_path / "pki")
    pki = str(tmp_path / "pki")
    srv = Server(tmp_path, users=USERS, start=False, config={
        "TLSCERTFILE": cert_setting.format(pki=pki), "TLSKEYFILE": str(key)})
    with srv:
        srv.start(wait=False)
        assert srv.proc.wait(timeout=60) == 1
        srv.stop()
        assert reason.format(pki=pki) in srv.output, srv.output
        assert "config.txt has errors: the server does not start." in srv.output
        assert "error 8" not in srv.output


# ---- Remote delivery ---------------------------------------------------------------------

def rundle_root(tmp_path, config):
    """A device root for rundle alone: a queue with one entry for bob@remote.test."""
    root = bare_root(tmp_path, config)
    write_entry(root / "tolvane" / "queue", "t.txt", "alice@local.test", ["bob@remote.test"],
                MESSAGE)
    return root


def test_rundle_uses_starttls_with_a_receiver_that_offers_it(tmp_path, pki):
    receiver, _ = tls_server(tmp_path / "receiver", config={"ME": "remote.test"}, users=USERS,
                             pki=pki)
    capture = SyslogCapture()
    try:
        with NameServer(mx=[("remote.test", "mx.remote.test", 10)],
                        hosts=[("mx.remote.test", "127.0.0.1")]) as dns:
            root = rundle_root(tmp_path, {"ME": "local.test", "DNSSERVER": dns.address,
                                          "REMOTESMTPPORT": receiver.smtp_port,
                                          "SYSLOGPORT": capture.port})
            assert run_rundle(root).returncode == 0
        files = poll(lambda: mailbox(receiver, "bob"))
        # The receiver's Received line says the message came over TLS.
        assert re.match(rb"    by remote.test with ESMTPS id ", files[0].read_bytes().split(b"\r\n")[2])
        assert capture.wait_for("delivered to (bob@remote.test) via remote.test over TLSv1.")
    finally:
        capture.close()
        receiver.close()


@pytest.mark.parametrize("trusted", [False, "device", "host"],
                         ids=["untrusted", "trusted", "trusted-host-path"])
def test_relay_login_only_after_its_certificate_is_trusted(tmp_path, pki, trusted):
    receiver, cert = tls_server(tmp_path / "relay", users={"bob": "x", "homeuser": "s3cret-pw"},
                                config={"ME": "remote.test", "UseSMTPAuthPlain": "Yes"}, pki=pki)
    # The relay lets the home server's login send for its whole domain.
    (receiver.home / "senderaddresses.txt").write_bytes(b"homeuser @localhost\r\n")
    capture = SyslogCapture()
    try:
        config = {"RELAYHOST": "127.0.0.1:%d" % receiver.smtp_port, "RELAYUSER": "homeuser",
                  "RELAYPASSWORD": "s3cret-pw", "SYSLOGPORT": capture.port,
                  "DNSSERVER": "127.0.0.1:9"}  # never asked
        if trusted == "device":
            config["RELAYCAFILE"] = "\\tolvane\\relay-ca.pem"
        elif trusted == "host":
            config["RELAYCAFILE"] = str(cert)  # outside rundle's device root
        root = rundle_root(tmp_path, config)
        shutil.copy(cert, root / "tolvane" / "relay-ca.pem")
        assert run_rundle(root).returncode == 0
        if trusted:
            assert poll(lambda: mailbox(receiver, "bob"))
            assert capture.wait_for("delivered to (bob@remote.test) via 127.0.0.1 over TLSv1.")
            assert receiver.wait_log("RSMTP: AUTH PLAIN")
        else:
            line = capture.wait_for("delivery to (bob@remote.test) deferred")
            assert "certificate not trusted" in line, line
            assert mailbox(receiver, "bob") == []
            # The relay saw a handshake that failed, never a login.
            receiver.wait_log("TLS handshake failed")
            assert not any("RSMTP: AUTH" in line for line in receiver.log_lines())
    finally:
        capture.close()
        receiver.close()
