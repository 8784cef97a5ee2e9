"""TLS for the integration tests: a self-signed certificate made with openssl for each test
(CN localhost, names localhost and 127.0.0.1), a server that loads it, and client contexts
that trust exactly that certificate."""
import shutil
import ssl
import subprocess

from brevlin import Server, free_port, wait_port

CERT_SETTING = "\\tolvane\\cert.pem"
KEY_SETTING = "\\tolvane\\key.pem"


def make_certificate(folder, name="localhost"):
    """Writes cert.pem and key.pem into `folder` and returns their paths."""
    folder.mkdir(parents=True, exist_ok=True)
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", str(key), "-out",
                    str(cert), "-days", "2", "-subj", "/CN=%s" % name, "-addext",
                    "subjectAltName=DNS:%s,IP:127.0.0.1" % name],
                   check=True, capture_output=True, timeout=60)
    return cert, key


def client_context(cert):
    """A client context that trusts only `cert` and checks the server's name."""
    return ssl.create_default_context(cafile=str(cert))


def tls_server(tmp_path, config=None, implicit=False, key_text=None, plain_logins=True,
               pki=None, **kwargs):
    """A tolvane with a fresh certificate in its program folder (and, with `implicit`, the
    SMTPS and POP3S ports on free ports); `pki`, a (certificate, key) pair of
    make_certificate, is used instead where the tests of a module share one. `key_text`
    replaces the key file's content.
    With `plain_logins` (for tests about something else) logins are taken before TLS
    (TLSREQUIREDFORPLAIN No, unless `config` names it); without, the server's own default
    holds. Returns (server, certificate path)."""
    cert, key = pki if pki is not None else make_certificate(tmp_path / "pki")
    settings = {"TLSCERTFILE": CERT_SETTING, "TLSKEYFILE": KEY_SETTING}
    if implicit:
        settings.update({"SMTPSPORT": str(free_port()), "POP3SPORT": str(free_port())})
    settings.update(config or {})
    if plain_logins and "TLSREQUIREDFORPLAIN" not in {k.upper() for k in settings}:
        settings["TLSREQUIREDFORPLAIN"] = "No"
    srv = Server(tmp_path, config=settings, start=False, **kwargs)
    shutil.copy(cert, srv.home / "cert.pem")
    if key_text is None:
        shutil.copy(key, srv.home / "key.pem")
    else:
        (srv.home / "key.pem").write_text(key_text)
    srv.start()
    # start() waits for the SMTP port alone; the other listeners come up on their own
    # threads, and with a certificate that cannot be loaded the TLS ports stay closed.
    ports = [srv.pop3_port]
    if implicit and key_text is None:
        ports += [int(srv.config["SMTPSPORT"]), int(srv.config["POP3SPORT"])]
    for port in ports:
        assert wait_port(port), "tolvane did not listen on %d" % port
    return srv, cert
