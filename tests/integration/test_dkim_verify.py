"""Brevlin's DKIM verifier against signatures made by Debian's python3-dkim.

python3-dkim signs a message with a fresh RSA-2048 and a fresh Ed25519 key (made by the
signer's own key generation, tests/dkim_sign_tool), in each canonical form and with and
without l=; Brevlin's verifier (tests/dkim_verify_tool) must pass each one with the key
record fed as the TXT answer, and give the right failure for each of a table of changes to
the message and its key record.
"""

import base64
import os
import pathlib
import re
import subprocess

import dkim
import pytest

BUILD_DIR = pathlib.Path(os.environ.get("BREVLIN_BUILD_DIR",
                                        pathlib.Path(__file__).resolve().parents[2] / "build"))
SIGN_TOOL = BUILD_DIR / "tests" / "dkim_sign_tool"
VERIFY_TOOL = BUILD_DIR / "tests" / "dkim_verify_tool"
DOMAIN = "example.org"
NOW = 1700000000

HEADER = (b"From: Alice Example\r\n <alice@example.org>\r\n"
          b"To: Bob <bob@example.net>,\r\n\tCarol <carol@example.net>\r\n"
          b"Subject:  a subject \t with  blanks \r\n"
          b"Date: Mon, 01 Jan 2024 10:00:00 +0000\r\n"
          b"Message-ID: <v1@example.org>\r\n")
BODY = (b"Hello Bob,\r\n\r\nline with blanks  \t\r\n\tindented  line\r\n.\r\n"
        b"gr\xc3\xbc\xc3\x9fe\r\n\r\n\r\n")
MESSAGE = HEADER + b"\r\n" + BODY
# From is signed once more than it occurs; Subject and To are not.
SIGNED_FIELDS = [b"from", b"to", b"subject", b"date", b"message-id", b"from"]

ALGORITHMS = {"rsa": b"rsa-sha256", "ed25519": b"ed25519-sha256"}
CANONICAL = [(b"relaxed", b"relaxed"), (b"simple", b"simple"), (b"relaxed", b"simple"),
             (b"simple", b"relaxed")]


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    """Per algorithm: the private key as python3-dkim takes it, and the DNS record."""
    for tool in (SIGN_TOOL, VERIFY_TOOL):
        if not tool.exists():
            pytest.fail(f"{tool} not built")
    folder = tmp_path_factory.mktemp("dkimv")
    made = {}
    for algorithm in ALGORITHMS:
        key = folder / f"{algorithm}.pem"
        subprocess.run([str(SIGN_TOOL), "generate", str(key), algorithm], check=True)
        table = folder / f"{algorithm}.txt"
        table.write_text(f"{DOMAIN} sel-{algorithm} {key}\n")
        out = subprocess.run([str(SIGN_TOOL), "record", str(table)], check=True,
                             capture_output=True, text=True).stdout
        name, record = out.strip().split(" ", 1)
        pem = key.read_bytes()
        if algorithm == "ed25519":
            # python3-dkim takes the 32-byte seed in base64: the end of the PKCS#8 key.
            der = base64.b64decode(b"".join(pem.strip().splitlines()[1:-1]))
            private = base64.b64encode(der[-32:])
        else:
            private = pem
        made[algorithm] = (private, name.rstrip("."), record)
    return made


def python_sign(keys, algorithm, message=MESSAGE, canonicalize=(b"relaxed", b"relaxed"),
                length=False, monkeypatch=None):
    private = keys[algorithm][0]
    monkeypatch.setattr(dkim.time, "time", lambda: NOW)
    field = dkim.sign(message, f"sel-{algorithm}".encode(), DOMAIN.encode(), private,
                      canonicalize=canonicalize, signature_algorithm=ALGORITHMS[algorithm],
                      include_headers=SIGNED_FIELDS, length=length)
    return field + message


def verify(tmp_path, records, message, piece=4093):
    """The verifier's lines: one per signature, then the author domains."""
    path = tmp_path / "records.txt"
    path.write_text("".join(f"{name} {text}\n" for name, text in records.items()))
    result = subprocess.run([str(VERIFY_TOOL), str(path), "--time", str(NOW + 100),
                             "--piece", str(piece)],
                            input=message, capture_output=True, timeout=120)
    assert result.returncode == 0, result.stderr.decode()
    return result.stdout.decode().splitlines()


@pytest.mark.parametrize("length", [False, True], ids=["whole body", "l="])
@pytest.mark.parametrize("canonicalize", CANONICAL, ids=lambda c: b"/".join(c).decode())
@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_python_dkim_signatures_pass(keys, algorithm, canonicalize, length, tmp_path,
                                     monkeypatch):
    signed = python_sign(keys, algorithm, canonicalize=canonicalize, length=length,
                         monkeypatch=monkeypatch)
    assert dkim.verify(signed, dnsfunc=lambda q, timeout=5: keys[algorithm][2].encode())
    _, name, record = keys[algorithm]
    for piece in (1, 4093):
        lines = verify(tmp_path, {name: record}, signed, piece)
        assert lines == [f"pass d={DOMAIN} s=sel-{algorithm} ", f"from {DOMAIN}"], piece


def add_field(message, field, top):
    """`field` added at the top of the header section or at its bottom."""
    if top:
        return field + message
    end = message.index(b"\r\n\r\n") + 2
    return message[:end] + field + message[end:]


# Each change: what it does to the signed message (signed, key record) and the verdict.
TAMPERINGS = {
    "body changed": (
        lambda m, r: (m.replace(b"Hello Bob", b"Hello Eve"), r),
        "fail", "the body hash does not match (bh=)"),
    "body appended to": (
        lambda m, r: (m + b"P.S. send money\r\n", r),
        "fail", "the body hash does not match (bh=)"),
    "signed field changed": (
        lambda m, r: (m.replace(b"Subject:  a subject", b"Subject:  a Subject"), r),
        "fail", "the signature does not verify"),
    "From added at the bottom (over-signed)": (
        lambda m, r: (add_field(m, b"From: mallory@example.org\r\n", top=False), r),
        "fail", "the signature does not verify"),
    "From added at the top (over-signed)": (
        lambda m, r: (add_field(m, b"From: mallory@example.org\r\n", top=True), r),
        "fail", "the signature does not verify"),
    # Signed once, not over-signed: the bottom instance is the one signed.
    "Subject added at the bottom": (
        lambda m, r: (add_field(m, b"Subject: urgent\r\n", top=False), r),
        "fail", "the signature does not verify"),
    "Subject added at the top": (
        lambda m, r: (add_field(m, b"Subject: urgent\r\n", top=True), r),
        "pass", ""),
    "unsigned field added": (
        lambda m, r: (add_field(m, b"X-Spam: no\r\n", top=False), r),
        "pass", ""),
    "key revoked": (
        lambda m, r: (m, r.split("p=")[0] + "p="),
        "fail", "the key has been revoked (empty p=)"),
    "key record of the other algorithm": (
        lambda m, r: (m, r.replace("k=rsa", "k=ED").replace("k=ed25519", "k=rsa")
                      .replace("k=ED", "k=ed25519")),
        "permerror", "the key record's k="),
    "expired (x= in the past)": (
        lambda m, r: (m.replace(b"DKIM-Signature: ", b"DKIM-Signature: x=%d; " % (NOW + 50), 1),
                      r),
        "fail", "the signature has expired (x=)"),
    "signed with sha1": (
        lambda m, r: (m.replace(b"a=rsa-sha256", b"a=rsa-sha1")
                      .replace(b"a=ed25519-sha256", b"a=rsa-sha1"), r),
        "fail", "rsa-sha1 signatures are not accepted"),
    "b= damaged": (
        lambda m, r: (re.sub(rb"( b=)[A-Za-z0-9+/]{4}", rb"\1AbCd", m, count=1), r),
        "fail", "the signature does not verify"),
    "b= not base64": (
        lambda m, r: (m.replace(b" b=", b" b=A", 1), r),
        "permerror", "b= is not base64"),
}


@pytest.mark.parametrize("canonicalize", [(b"relaxed", b"relaxed"), (b"simple", b"simple")],
                         ids=["relaxed", "simple"])
@pytest.mark.parametrize("algorithm", ALGORITHMS)
@pytest.mark.parametrize("change", TAMPERINGS)
def test_changes_give_the_right_failure(keys, algorithm, canonicalize, change, tmp_path,
                                        monkeypatch):
    signed = python_sign(keys, algorithm, canonicalize=canonicalize, monkeypatch=monkeypatch)
    _, name, record = keys[algorithm]
    alter, result, reason = TAMPERINGS[change]
    message, changed_record = alter(signed, record)
    lines = verify(tmp_path, {name: changed_record}, message)
    assert len(lines) == 2, lines
    assert lines[0].startswith(f"{result} d={DOMAIN} s=sel-{algorithm} {reason}"), lines


def test_l_tag_covers_no_appended_text(keys, tmp_path, monkeypatch):
    """With l= the part of the body after the signed length is not covered: a body that
    goes on past it gets "policy" (no pass, so nothing for DMARC), one that ends there
    passes, a change within the signed length fails."""
    signed = python_sign(keys, "ed25519", length=True, monkeypatch=monkeypatch)
    _, name, record = keys["ed25519"]
    assert verify(tmp_path, {name: record}, signed)[0].startswith("pass")
    appended = verify(tmp_path, {name: record}, signed + b"appended\r\n")[0]
    assert re.match(rf"policy d={DOMAIN} s=sel-ed25519 the body is only partly signed: "
                    r"l=(\d+) of (\d+) bytes$", appended), appended
    assert verify(tmp_path, {name: record},
                  signed.replace(b"Hello Bob", b"Hello Eve"))[0].startswith("fail")
    # A body cut shorter than l= fails.
    cut = signed[:signed.index(b"gr\xc3\xbc")]
    assert verify(tmp_path, {name: record}, cut)[0] == (
        f"fail d={DOMAIN} s=sel-ed25519 the body is shorter than l=")


def test_several_signatures_each_get_a_verdict(keys, tmp_path, monkeypatch):
    """An RSA and an Ed25519 signature on one message, one key missing from the DNS."""
    signed = python_sign(keys, "rsa", monkeypatch=monkeypatch)
    both = python_sign(keys, "ed25519", message=signed, canonicalize=(b"simple", b"simple"),
                       monkeypatch=monkeypatch)
    _, ed_name, ed_record = keys["ed25519"]
    _, rsa_name, _ = keys["rsa"]
    lines = verify(tmp_path, {ed_name: ed_record}, both)
    assert lines == [f"pass d={DOMAIN} s=sel-ed25519 ",
                     f"permerror d={DOMAIN} s=sel-rsa no key record at {rsa_name}",
                     f"from {DOMAIN}"]
    lines = verify(tmp_path, {ed_name: ed_record, rsa_name: "FAIL"}, both)
    assert lines[1].startswith(f"temperror d={DOMAIN} s=sel-rsa key look-up at {rsa_name}")
