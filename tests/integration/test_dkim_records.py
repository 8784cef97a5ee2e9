"""`tolvane --check` looks up the records receivers judge the server's mail by, through
DNSSERVER (or with --dns through the system's name servers): each key's DKIM record must carry
the key's public key, the domain needs an SPF record and _dmarc.DOMAIN a DMARC record. Each
record missing, wrong or not found is named and makes the check fail; without DNSSERVER and
--dns no name server is asked."""
import re
import socket
import subprocess

import pytest

from brevlin import Server, free_port
from rundle_support import NameServer

DOMAIN = "local.test"
DKIM_NAME = "sel1._domainkey." + DOMAIN
KEY_FILE = "\\tolvane\\dkim\\local.test.sel1.key"
OK_LINES = ["DKIM record %s: OK" % DKIM_NAME, "SPF record for %s: OK" % DOMAIN,
            "DMARC record _dmarc.%s: OK" % DOMAIN]


def published_records(output):
    """{name: text} of the TXT records --dkim-keygen printed, strings joined."""
    records = {}
    for line in output.splitlines():
        match = re.fullmatch(r"(\S+) IN TXT ((?:\"[^\"]*\" ?)+)", line)
        if match:
            records[match.group(1)] = "".join(re.findall(r"\"([^\"]*)\"", match.group(2)))
    return records


def keyed_server(tmp_path, domain=DOMAIN, ed25519=False):
    """A device root (no server running) with a key made by --dkim-keygen; returns it and
    the records it printed."""
    srv = Server(tmp_path, start=False, rcpthosts=[domain])
    made = subprocess.run([str(srv.program), "--root", str(srv.root), "--dkim-keygen", domain,
                           "sel1"] + (["--ed25519"] if ed25519 else []),
                          capture_output=True, text=True, timeout=120)
    assert made.returncode == 0, made.stderr
    return srv, published_records(made.stdout)


def check(srv, dns_server=None, *extra):
    if dns_server is not None:
        srv.write_config(dict(srv.config, DNSSERVER=dns_server, DNSQUERYTIMEOUT="5"))
    return subprocess.run([str(srv.program), "--root", str(srv.root), "--check", *extra],
                          capture_output=True, text=True, timeout=120)


def check_with_records(srv, records):
    with NameServer(txt=list(records.items())) as ns:
        return check(srv, ns.address)


@pytest.fixture(scope="module")
def rsa(tmp_path_factory):
    return keyed_server(tmp_path_factory.mktemp("rsa"))


@pytest.fixture(scope="module")
def other_rsa_record(tmp_path_factory):
    _, records = keyed_server(tmp_path_factory.mktemp("other"))
    return records[DKIM_NAME]


def test_published_records_pass(rsa):
    srv, records = rsa
    # The RSA record is longer than one TXT string: the name server hands it out in pieces.
    assert len(records[DKIM_NAME]) > 255
    result = check_with_records(srv, records)
    assert result.returncode == 0, result.stdout
    for line in OK_LINES:
        assert line in result.stdout.splitlines(), result.stdout
    assert "no problems found." in result.stdout


@pytest.mark.parametrize("case, expected", [
    ("dkim missing", "DKIM record %s: missing" % DKIM_NAME),
    ("dkim other key", "DKIM record %s: does not match the key in %s" % (DKIM_NAME, KEY_FILE)),
    ("spf missing", "SPF record for %s: missing" % DOMAIN),
    ("dmarc missing", "DMARC record _dmarc.%s: missing" % DOMAIN),
    ("spf look-alike", "SPF record for %s: missing" % DOMAIN),
])
def test_each_missing_or_wrong_record_is_named(rsa, other_rsa_record, case, expected):
    srv, records = rsa
    records = dict(records)
    if case == "dkim missing":
        del records[DKIM_NAME]
    elif case == "dkim other key":
        records[DKIM_NAME] = other_rsa_record
    elif case == "spf missing":
        del records[DOMAIN]
    elif case == "dmarc missing":
        del records["_dmarc." + DOMAIN]
    else:
        # The domain has a TXT record, but no SPF one ("v=spf10" is not "v=spf1").
        records[DOMAIN] = "v=spf10 mx -all"
    result = check_with_records(srv, records)
    assert result.returncode == 1, result.stdout
    lines = result.stdout.splitlines()
    assert expected in lines, result.stdout
    assert "1 problem found." in lines, result.stdout
    # The records that are right are still reported as such.
    for line in OK_LINES:
        if line.split(":")[0] != expected.split(":")[0]:
            assert line in lines, result.stdout


def test_ed25519_key_and_algorithm_mismatch(tmp_path):
    srv, records = keyed_server(tmp_path, ed25519=True)
    assert records[DKIM_NAME].startswith("v=DKIM1; k=ed25519; p=")
    result = check_with_records(srv, records)
    assert result.returncode == 0, result.stdout
    assert "DKIM record %s: OK" % DKIM_NAME in result.stdout.splitlines()
    # The same public key published as an RSA key (k= left out means rsa) does not match;
    # blanks inside p= do not matter.
    for wrong in (records[DKIM_NAME].replace("k=ed25519", "k=rsa"),
                  records[DKIM_NAME].replace("k=ed25519; ", "")):
        result = check_with_records(srv, dict(records, **{DKIM_NAME: wrong}))
        assert result.returncode == 1
        assert "DKIM record %s: does not match the key in %s" % (DKIM_NAME, KEY_FILE) \
            in result.stdout.splitlines(), result.stdout
    spaced = re.sub(r"p=(\S{10})", r"p= \1 ", records[DKIM_NAME])
    result = check_with_records(srv, dict(records, **{DKIM_NAME: spaced}))
    assert result.returncode == 0, result.stdout


def test_no_name_server_answering_is_a_failed_lookup(rsa):
    srv, _ = rsa
    silent = "127.0.0.1:%d" % free_port(socket.SOCK_DGRAM)
    result = check(srv, silent)
    assert result.returncode == 1
    lines = result.stdout.splitlines()
    for label in ("DKIM record %s" % DKIM_NAME, "SPF record for %s" % DOMAIN,
                  "DMARC record _dmarc.%s" % DOMAIN):
        assert any(line.startswith(label + ": lookup failed: ") for line in lines), result.stdout


def test_without_dnsserver_no_records_are_looked_up(tmp_path):
    srv, _ = keyed_server(tmp_path)
    result = check(srv)
    assert result.returncode == 0, result.stdout
    assert "record" not in result.stdout
    # --dns belongs to --check.
    alone = subprocess.run([str(srv.program), "--root", str(srv.root), "--dns"],
                           capture_output=True, text=True, timeout=60)
    assert alone.returncode == 2 and "--dns goes with --check" in alone.stderr
