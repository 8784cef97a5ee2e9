"""DKIM signatures of Brevlin's signer against Debian's python3-dkim, both ways.

Brevlin signs a table of awkward messages with a fresh RSA-2048 and a fresh Ed25519 key
(made by the signer's own key generation) and python3-dkim verifies each against the
public record Brevlin publishes; then python3-dkim signs with the same key, fields and time,
and Brevlin's signer must give the same bh= and b= byte for byte (RSA PKCS#1 v1.5 and
Ed25519 are deterministic). The signer runs as tests/dkim_sign_tool of the build.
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
TOOL = BUILD_DIR / "tests" / "dkim_sign_tool"
DOMAIN = "example.org"

HEAD = (b"From: Alice Example <alice@example.org>\r\n"
        b"To: Bob <bob@example.net>\r\n"
        b"Subject: test\r\n"
        b"Date: Mon, 01 Jan 2024 10:00:00 +0000\r\n"
        b"Message-ID: <m1@example.org>\r\n")


def attachment(size):
    raw = bytes(range(256)) * (size // 256)
    encoded = base64.b64encode(raw)
    lines = b"\r\n".join(encoded[i:i + 76] for i in range(0, len(encoded), 76))
    return (HEAD + b"MIME-Version: 1.0\r\n"
            b"Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
            b"--b1\r\nContent-Type: text/plain\r\n\r\nSee the attachment.\r\n"
            b"--b1\r\nContent-Type: application/octet-stream\r\n"
            b"Content-Transfer-Encoding: base64\r\n\r\n" + lines + b"\r\n--b1--\r\n")


MESSAGES = {
    "folded fields": (
        b"From: Alice Example\r\n <alice@example.org>\r\n"
        b"To: Bob <bob@example.net>,\r\n\tCarol <carol@example.net>\r\n"
        b"Cc: dave@example.net\r\n"
        b"Subject: a subject that is long enough to be folded\r\n over two\r\n\tthree lines\r\n"
        b"Date: Mon, 01 Jan 2024 10:00:00 +0000\r\nMessage-ID: <f@example.org>\r\n"
        b"\r\nHello\r\n"),
    "trailing blanks and tabs": (
        b"From: alice@example.org  \t\r\nTo:\tbob@example.net \r\nSubject:  two  \t spaces \t\r\n"
        b"X-Other: kept\r\n\r\nline with blanks  \t\r\n\tindented  line\r\n \r\nend\t\r\n"),
    "empty body": HEAD + b"\r\n",
    "header only": HEAD,
    "body without final line end": HEAD + b"\r\nno line end here",
    "trailing blank lines": HEAD + b"\r\ntext\r\n\r\n\r\n  \r\n\t\r\n\r\n",
    "long lines": (
        HEAD + b"References: " + b" ".join(b"<ref%d@example.org>" % i for i in range(40)) +
        b"\r\n\r\n" + b"x" * 998 + b"\r\n" + b"y " * 400 + b"\r\n"),
    "8-bit text": (
        b"From: =?utf-8?q?J=C3=B6rg?= <joerg@example.org>\r\nTo: bob@example.net\r\n"
        b"Subject: Gr\xc3\xbc\xc3\x9fe aus K\xc3\xb6ln\r\nMIME-Version: 1.0\r\n"
        b"Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n"
        b"\r\nGr\xc3\xbc\xc3\x9fe \xe2\x82\xac \xff\xfe\r\nlatin-1: caf\xe9\r\n"),
    "lines starting with a dot": HEAD + b"\r\n.\r\n..\r\n.leading dot\r\n. \r\nlast\r\n",
    "mailing list fields": (
        HEAD + b"Reply-To: list@example.org\r\nIn-Reply-To: <p@example.net>\r\n"
        b"List-Unsubscribe: <https://example.org/u?id=1>\r\n"
        b"List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n\r\nbody\r\n"),
    "5 MB attachment": attachment(5 * 1024 * 1024),
}

ALGORITHMS = {"rsa": b"rsa-sha256", "ed25519": b"ed25519-sha256"}


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    """Per algorithm: the key table, the PEM text and the DNS records, keyed by name."""
    if not TOOL.exists():
        pytest.fail(f"{TOOL} not built")
    folder = tmp_path_factory.mktemp("dkim")
    made = {}
    for algorithm in ALGORITHMS:
        key = folder / f"{algorithm}.pem"
        subprocess.run([str(TOOL), "generate", str(key), algorithm], check=True)
        assert key.stat().st_mode & 0o777 == 0o600
        table = folder / f"{algorithm}.txt"
        table.write_text(f"{DOMAIN} sel-{algorithm} {key}\n")
        out = subprocess.run([str(TOOL), "record", str(table)], check=True,
                             capture_output=True, text=True).stdout
        records = dict(line.split(" ", 1) for line in out.splitlines())
        made[algorithm] = (table, key.read_bytes(), records)
    return made


def brevlin_sign(table, message, *options):
    result = subprocess.run([str(TOOL), "sign", str(table), *options], input=message,
                            capture_output=True, timeout=300)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout.endswith(message)
    return result.stdout


def tag(signature, name):
    flat = re.sub(rb"\s+", b"", signature)
    match = re.search(rb"[;:]" + name + rb"=([^;]*)", flat)
    assert match, signature
    return match.group(1)


@pytest.mark.parametrize("algorithm", ALGORITHMS)
@pytest.mark.parametrize("name", MESSAGES)
def test_python_dkim_verifies_brevlin_signatures(keys, algorithm, name):
    table, _, records = keys[algorithm]
    signed = brevlin_sign(table, MESSAGES[name])
    assert signed.startswith(b"DKIM-Signature: v=1; a=" + ALGORITHMS[algorithm])
    header = signed[:len(signed) - len(MESSAGES[name])]
    assert tag(header, b"c") == b"relaxed/relaxed"
    assert tag(header, b"h").startswith(b"from:from:")

    def dnsfunc(query, timeout=5):
        return records.get(query.decode()).encode()

    assert dkim.verify(signed, dnsfunc=dnsfunc), name
    # A changed body or a second From added later breaks the signature.
    assert not dkim.verify(signed + b"\r\ntampered\r\n", dnsfunc=dnsfunc)
    assert not dkim.verify(header + b"From: mallory@example.org\r\n" + MESSAGES[name],
                           dnsfunc=dnsfunc)


@pytest.mark.parametrize("algorithm", ALGORITHMS)
@pytest.mark.parametrize("name", MESSAGES)
def test_brevlin_reproduces_python_dkim_signatures(keys, algorithm, name, monkeypatch):
    table, pem, _ = keys[algorithm]
    message = MESSAGES[name]
    fields = [b"from", b"to", b"subject", b"date", b"message-id", b"from"]
    if algorithm == "ed25519":
        # python3-dkim takes the 32-byte seed in base64: the end of the PKCS#8 key.
        der = base64.b64decode(b"".join(pem.strip().splitlines()[1:-1]))
        private = base64.b64encode(der[-32:])
    else:
        private = pem
    monkeypatch.setattr(dkim.time, "time", lambda: 1700000000)
    theirs = dkim.sign(message, f"sel-{algorithm}".encode(), DOMAIN.encode(), private,
                       canonicalize=(b"relaxed", b"relaxed"),
                       signature_algorithm=ALGORITHMS[algorithm], include_headers=fields)
    ours = brevlin_sign(table, message, "--time", "1700000000", "--fields",
                        ":".join(f.decode() for f in fields), "--identity", "@" + DOMAIN,
                        "--query", "--separator", " : ")
    ours = ours[:len(ours) - len(message)]
    assert tag(ours, b"bh") == tag(theirs, b"bh"), name
    assert tag(ours, b"b") == tag(theirs, b"b"), name
