"""Mistakes in config.txt are caught and named: `tolvane --check` and `rundle --check` over
broken configurations, the same problems at start and on SIGHUP, and a server that cannot
listen with every configured service ends with status 1."""
import datetime
import pathlib
import signal
import socket
import subprocess

import pytest

from brevlin import PROGRAM_DIR, Server, wait_until
from tls_support import make_certificate

DEMO_CONFIG = ("# Demo settings: unprivileged ports so that no root rights are needed.\n"
               "SMTPPORT 2525\nPOP3PORT 2110\nSYSLOGPORT 5514\nUseSMTPAuthPlain Yes\n"
               "UseSMTPAuthLogin Yes\n"
               "TLSCERTFILE \\tolvane\\cert.pem\nTLSKEYFILE \\tolvane\\key.pem\n"
               "SMTPSPORT 2465\nPOP3SPORT 2995\n")


def lay_out(tmp_path, config):
    """A device root laid out as scripts/run.sh does, with `config` as config.txt (None:
    no config.txt) and a fresh certificate."""
    root = pathlib.Path(tmp_path) / "root"
    home = root / "tolvane"
    for folder in ("local/postmaster", "local/demo", "tmp", "queue/index", "popauth"):
        (home / folder).mkdir(parents=True, exist_ok=True)
    (home / "passwd.txt").write_text("demo secret\npostmaster secret\n")
    (home / "rcpthosts.txt").write_text("localhost\n")
    make_certificate(home)
    if config is not None:
        (home / "config.txt").write_text(config)
    return root


def check(program, root):
    return subprocess.run([str(PROGRAM_DIR / program), "--root", str(root), "--check"],
                          capture_output=True, text=True, timeout=60)


def expired_certificate(folder):
    """A self-signed certificate whose validity ended yesterday, with its key."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=30))
            .not_valid_after(now - datetime.timedelta(days=1))
            .sign(key, hashes.SHA256()))
    (folder / "old-cert.pem").write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    (folder / "old-key.pem").write_bytes(key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption()))


def other_key(home):
    make_certificate(home / "other")


def passwd_folder(home):
    (home / "users").mkdir()


# Each case: the config.txt lines after the demo's, what to prepare, and the lines the
# check must print (the problem's line is the demo's 11 lines plus its own place).
CASES = [
    ("typo", ["SMTPPROT 2525"], None,
     ["config.txt line 11: SMTPPROT is not a known setting (did you mean SMTPPORT?)"]),
    ("not a number", ["MAXRECIPIENTS many"], None,
     ["config.txt line 11: MAXRECIPIENTS many is not a number (decimal digits); "
      "the built-in value 1000 is in use"]),
    ("port out of range", ["POP3PORT 70000"], None,
     ["config.txt line 11: POP3PORT 70000 is out of range (a port is 1-65535); "
      "the built-in value 110 is in use"]),
    ("port with a letter", ["SMTPPORT 3525x"], None,
     ["config.txt line 11: SMTPPORT 3525x is not a port"]),
    ("size with a wrong suffix", ["MAXMAILSIZE 10MB"], None,
     ["config.txt line 11: MAXMAILSIZE 10MB is not a size"]),
    ("size below the floor", ["# a comment", "", "MAXMAILSIZE 1000"], None,
     ["config.txt line 13: MAXMAILSIZE 1000 is below the smallest message size limit"]),
    ("bad listen address", ["LISTENADDRESS localhost"], None,
     ['config.txt line 11: LISTENADDRESS localhost holds "localhost", '
      "not a numeric IPv4 or IPv6 address"]),
    ("bad relay network", ["RELAYCLIENTS 127.0.0.0/8, 10.1.2.0/40"], None,
     ['config.txt line 11: RELAYCLIENTS 127.0.0.0/8, 10.1.2.0/40 holds "10.1.2.0/40", '
      "not an address or network"]),
    ("missing folder", ["HOMEDIR \\tolvane\\mail\\"], None,
     ["config.txt line 11: HOMEDIR folder \\tolvane\\mail\\ ("]),
    ("folder without separator", ["TMPDIR \\tolvane\\tmp"], None,
     ["config.txt line 11: TMPDIR \\tolvane\\tmp is not a folder"]),
    ("unreadable password file", ["PASSWDFILE \\tolvane\\users"], passwd_folder,
     ["config.txt line 11: PASSWDFILE file \\tolvane\\users ("]),
    ("certificate and key do not match", ["TLSKEYFILE \\tolvane\\other\\key.pem"], other_key,
     ["config.txt line 11: TLSKEYFILE ", "is not the key of the certificate in "]),
    ("expired certificate",
     ["TLSCERTFILE \\tolvane\\old-cert.pem", "TLSKEYFILE \\tolvane\\old-key.pem"],
     expired_certificate, ["config.txt line 11: TLSCERTFILE ", "the certificate has expired"]),
    ("relay host", ["RELAYHOST smtp.example.org:0"], None,
     ["config.txt line 11: RELAYHOST smtp.example.org:0 is not host[:port]"]),
]


@pytest.mark.parametrize("name,lines,prepare,want", CASES, ids=[c[0] for c in CASES])
def test_check_names_each_problem_with_its_line(tmp_path, name, lines, prepare, want):
    root = lay_out(tmp_path, DEMO_CONFIG + "\n".join(lines) + "\n")
    if prepare is not None:
        prepare(root / "tolvane")
    result = check("tolvane", root)
    assert result.returncode == 1, result.stdout + result.stderr
    problems = [l for l in result.stdout.splitlines() if l.startswith(("config.txt", "built-in"))]
    assert len(problems) == 1, result.stdout
    for text in want:
        assert text in problems[0], result.stdout
    assert result.stdout.endswith("1 problem found.\n"), result.stdout


def test_demo_config_is_clean_and_shows_what_it_changes(tmp_path):
    root = lay_out(tmp_path, DEMO_CONFIG + "MAXMAILSIZE 10M\nRELAYPASSWORD hush\n")
    result = check("tolvane", root)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "  SMTPPORT 2525  (config.txt line 2)\n" in result.stdout
    assert "  MAXMAILSIZE 10485760  (config.txt line 11)\n" in result.stdout
    assert "  RELAYPASSWORD ****  (config.txt line 12)\n" in result.stdout
    assert "hush" not in result.stdout
    assert "POP3SERVERS" not in result.stdout  # built-in values are not listed
    assert result.stdout.endswith("no problems found.\n")
    # rundle judges the same file by the same rules.
    result = check("rundle", root)
    assert result.returncode == 0, result.stdout + result.stderr


def test_tls_files_outside_the_root_are_checked_where_the_programs_read_them(tmp_path):
    # As certbot lays them out: host files outside the device root, given by absolute path.
    live = pathlib.Path(tmp_path) / "letsencrypt" / "live"
    live.mkdir(parents=True)
    make_certificate(live)
    config = DEMO_CONFIG.replace("TLSCERTFILE \\tolvane\\cert.pem", f"TLSCERTFILE {live}/cert.pem")
    config = config.replace("TLSKEYFILE \\tolvane\\key.pem", f"TLSKEYFILE {live}/key.pem")
    root = lay_out(tmp_path, config + f"RELAYCAFILE {live}/cert.pem\n")
    for program in ("tolvane", "rundle"):
        result = check(program, root)
        assert result.returncode == 0, program + ": " + result.stdout + result.stderr
    # A missing one is named by the path written.
    root = lay_out(tmp_path, config + f"RELAYCAFILE {live}/missing.pem\n")
    for program in ("tolvane", "rundle"):
        result = check(program, root)
        assert result.returncode == 1, program + ": " + result.stdout
        assert f"RELAYCAFILE file {live}/missing.pem: No such file or directory." in result.stdout


def test_alias_file_that_cannot_be_read_is_named(tmp_path):
    root = lay_out(tmp_path, DEMO_CONFIG)
    home = root / "tolvane" / "local"
    (home / "staff").write_text("demo\n")  # a readable alias file is no problem
    (home / "sales").symlink_to(tmp_path / "gone")  # its target was removed
    result = check("tolvane", root)
    assert result.returncode == 1, result.stdout
    assert "alias file \\tolvane\\local\\sales cannot be read: No such file or directory.\n" \
        in result.stdout
    assert "staff" not in result.stdout
    assert result.stdout.endswith("1 problem found.\n"), result.stdout


def test_rundle_check_agrees_and_names_its_own_settings(tmp_path):
    root = lay_out(tmp_path, DEMO_CONFIG + "smtpport 3525x\nRETRYINTERVAL 5m\nDNSSERVER ::1\n")
    for program in ("tolvane", "rundle"):
        result = check(program, root)
        assert result.returncode == 1, result.stdout
        assert "config.txt line 11: smtpport 3525x is not a port" in result.stdout
        assert "config.txt line 12: RETRYINTERVAL 5m is not a number of seconds" in result.stdout
        assert "config.txt line 13: DNSSERVER ::1 is not host[:port]" in result.stdout


def test_missing_config_is_a_problem_for_check_and_a_warning_at_start(tmp_path):
    root = lay_out(tmp_path, None)
    result = check("tolvane", root)
    assert result.returncode == 1
    assert result.stdout.startswith("config.txt not found: built-in settings in use\n")


BAD_VALUES = {"SMTPPROT": "2525", "MAXMAILSIZE": "10X", "SMTPSERVERS": "many",
              "POP3PORT": "70000", "USEAPOPONLY": "maybe", "HOMEDIR": "\\tolvane\\mail",
              "SYSLOGLEVEL": "info", "DMARCPOLICY": "reject"}


def test_start_refuses_bad_values_and_names_every_one(tmp_path):
    srv = Server(tmp_path, config=BAD_VALUES, start=False)
    with srv:
        srv.start(wait=False)
        assert srv.proc.wait(timeout=60) == 1
        srv.stop()
        out = srv.output
        lines = {key: number for number, key in enumerate(srv.config, start=1)}
        for key in BAD_VALUES:
            assert f"error: MAILD: config.txt line {lines[key]}: {key} " in out, (key, out)
        assert "error: MAILD: config.txt has errors: the server does not start." in out
        assert "Listen started" not in out


def test_indented_lines_are_read_and_unreadable_lines_named(tmp_path):
    config = ("  # an indented comment\n  SMTPPORT 2526\n\tME brevlin.test \t\n"
              "SMTPSERVERS=20\n")
    result = check("tolvane", lay_out(tmp_path, config))
    assert "  SMTPPORT 2526  (config.txt line 2)\n" in result.stdout
    assert "  ME brevlin.test  (config.txt line 3)\n" in result.stdout
    assert 'config.txt line 4: cannot be read: "SMTPSERVERS=20" joins key and value with "="; ' \
           "write SMTPSERVERS 20\n" in result.stdout
    assert result.returncode == 1

    # The server reads the same lines: its greeting has no blank after the name.
    srv = Server(tmp_path / "srv", start=False)
    with srv:
        with open(srv.home / "config.txt", "ab") as f:
            f.write(b"  ME brevlin.test \r\n")
        srv.start()
        with socket.create_connection(("127.0.0.1", srv.smtp_port), timeout=10) as s:
            assert s.recv(1024).startswith(b"220 brevlin.test ESMTP")


SWITCHES = ["UseSMTPAuthPlain", "UseSMTPAuthLogin", "UseSMTPAuthCramMD5",
            "UseSMTPAuthDigestMD5", "USEAPOPONLY", "TLSREQUIREDFORPLAIN", "RELAYTLS",
            "POPBEFORESMTP", "MAILAUTH"]


@pytest.mark.parametrize("words", [("Yes", "No"), ("On", "Off"), ("on", "NO")],
                         ids=["yes-no", "on-off", "mixed-case"])
def test_every_switch_takes_yes_no_on_and_off(tmp_path, words):
    on, off = words
    config = DEMO_CONFIG + "".join(f"{key} {on if i % 2 else off}\n"
                                   for i, key in enumerate(SWITCHES))
    for program in ("tolvane", "rundle"):
        result = check(program, lay_out(tmp_path, config))
        assert result.returncode == 0, program + ": " + result.stdout
    # And each means what it says: the AUTH switches decide the mechanisms offered.
    srv = Server(tmp_path / "srv", config={"UseSMTPAuthPlain": on, "UseSMTPAuthCramMD5": off})
    with srv:
        with socket.create_connection(("127.0.0.1", srv.smtp_port), timeout=10) as s:
            s.recv(1024)
            s.sendall(b"EHLO x\r\n")
            reply = b""
            while b"250 " not in reply:
                reply += s.recv(1024)
        assert b"250-AUTH PLAIN\r\n" in reply, reply


def test_check_names_what_the_start_warns_about(tmp_path):
    root = lay_out(tmp_path, "SMTPPORT 2525\nSUBMISSIONPORT 2587\nRCPTHOSTS domains.txt\n")
    result = check("tolvane", root)
    assert result.returncode == 1
    assert "config.txt line 2: SUBMISSIONPORT is set, but no TLS certificate is loaded" \
        in result.stdout, result.stdout
    assert "config.txt line 3: RCPTHOSTS file \\tolvane\\domains.txt is missing, empty or " \
        "unreadable: load rcpthosts file failed." in result.stdout, result.stdout
    assert result.stdout.endswith("2 problems found.\n"), result.stdout


def test_sighup_with_a_broken_config_keeps_the_running_settings(tmp_path):
    with Server(tmp_path, config={"MAXMAILSIZE": "200000"}) as srv:
        srv.write_config(dict(srv.config, MAXMAILSIZE="300000", SMTPPORTT="1",
                              MAXRECIPIENTS="many"))
        srv.proc.send_signal(signal.SIGHUP)
        srv.wait_log("config.txt has errors: not applied; the running settings stay.")
        assert any("config.txt line 5: SMTPPORTT is not a known setting" in l
                   for l in srv.log_lines())
        assert any("config.txt line 6: MAXRECIPIENTS many is not a number" in l
                   for l in srv.log_lines())
        with socket.create_connection(("127.0.0.1", srv.smtp_port), timeout=10) as s:
            s.recv(1024)
            s.sendall(b"EHLO x\r\n")
            reply = b""
            while b"250 " not in reply:
                reply += s.recv(1024)
        assert b"SIZE 200000" in reply
        assert srv.proc.poll() is None


def test_one_listener_port_taken_ends_the_server_with_status_one(tmp_path):
    blocker = socket.socket()
    blocker.bind(("0.0.0.0", 0))
    blocker.listen(1)
    port = blocker.getsockname()[1]
    try:
        srv = Server(tmp_path, config={"POP3PORT": str(port)}, start=False)
        with srv:
            srv.start(wait=False)
            assert srv.proc.wait(timeout=60) == 1
            srv.stop()
            assert f"Listen failed. 0.0.0.0 port {port}: Address already in use" in srv.output
            assert "A service could not listen (see above); the server ends." in srv.output
    finally:
        blocker.close()


def test_listen_address_that_is_no_address_is_named_and_ends_the_server(tmp_path):
    srv = Server(tmp_path, config={"LISTENADDRESS": "127.0.0.1, localhost"}, start=False)
    with srv:
        srv.start(wait=False)
        assert srv.proc.wait(timeout=60) == 1
        srv.stop()
        assert "config.txt line 4: LISTENADDRESS 127.0.0.1, localhost holds \"localhost\"" \
            in srv.output, srv.output
        assert "config.txt has errors: the server does not start." in srv.output


@pytest.mark.parametrize("hosts, spf, want, code", [
    ([("mail.brevlin.test", "127.0.0.1")], "v=spf1 ip4:127.0.0.0/8 -all",
     ["PTR record for 127.0.0.1: OK (mail.brevlin.test)",
      "Forward confirmation of mail.brevlin.test: OK", "SPF of brevlin.test for 127.0.0.1: OK"],
     0),
    ([], "v=spf1 ip4:192.0.2.0/24 -all",
     ["PTR record for 127.0.0.1: ", "SPF of brevlin.test for 127.0.0.1: fail"], 1),
], ids=["published", "missing"])
def test_check_dns_judges_the_sending_address(tmp_path, hosts, spf, want, code):
    from rundle_support import NameServer
    srv = Server(tmp_path, start=False, rcpthosts=["brevlin.test"],
                 config={"LISTENADDRESS": "127.0.0.1", "ME": "brevlin.test"})
    with NameServer(hosts=hosts, txt=[("brevlin.test", spf)]) as ns:
        srv.write_config(dict(srv.config, DNSSERVER=ns.address, DNSQUERYTIMEOUT="5"))
        result = subprocess.run([str(srv.program), "--root", str(srv.root), "--check", "--dns"],
                                capture_output=True, text=True, timeout=120)
    assert "Sending address 127.0.0.1 (asking 127.0.0.1:" in result.stdout, result.stdout
    for text in want:
        assert text in result.stdout, result.stdout
    if code:
        assert "PTR record for 127.0.0.1: OK" not in result.stdout
    assert result.returncode == code, result.stdout
