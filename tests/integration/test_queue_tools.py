"""rundle's queue tools (--list, --flush, --delete, --delete-from, --delete-to, --hold,
--release) and how it reaches mail hosts: over IPv6, and with each connect bounded by
REMOTESMTPTIMEOUT. Receivers are scripted SMTP
servers on loopback; names come from a loopback dnsmasq or RELAYHOST."""
import re
import socket
import ssl
import time

import pytest

from rundle_support import (NameServer, ScriptedSmtp, bare_root, queue_files, run_rundle,
                            write_entry)
from brevlin import free_port
from tls_support import make_certificate


def listing(root):
    done = run_rundle(root, "--list")
    assert done.returncode == 0, done.stderr
    return done.stdout.decode()


def test_deferred_entry_is_listed_with_its_error_and_flush_delivers_it(tmp_path):
    port = free_port()  # nothing listens there yet: the receiver is down
    root = bare_root(tmp_path, {"RELAYHOST": "127.0.0.1:%d" % port, "RETRYINTERVAL": "3600"})
    queue = root / "tolvane" / "queue"
    write_entry(queue, "q1.txt", "alice@local.test", ["bob@remote.test", "carol@remote.test"],
                b"Subject: later\r\n\r\nbody\r\n")
    assert "Queue is empty." not in listing(root)
    assert run_rundle(root).returncode == 0

    text = listing(root)
    lines = text.splitlines()
    assert lines[0].startswith("q1.txt  age ") and lines[0].endswith(" from <alice@local.test>")
    for rcpt in ("bob@remote.test", "carol@remote.test"):
        line = next(l for l in lines if l.strip().startswith(rcpt))
        assert "next try in 59m" in line or "next try in 1h00m" in line, line
        assert "last error: connection to 127.0.0.1:%d failed: Connection refused" % port in line
    assert lines[-1] == "1 entry, 2 recipients."

    with ScriptedSmtp(port=port) as receiver:
        # A plain run keeps to the retry time; --flush does not.
        assert run_rundle(root).returncode == 0
        assert receiver.connections == 0
        done = run_rundle(root, "--flush")
        assert done.returncode == 0, done.stderr
        assert b"0 entries left" in done.stdout
        assert [sorted(m[1]) for m in receiver.messages] == [["bob@remote.test",
                                                              "carol@remote.test"]]
    assert queue_files(root) == []
    assert listing(root) == "Queue is empty.\n"


def test_delete_removes_one_entry_and_refuses_names_outside_the_queue(tmp_path):
    root = bare_root(tmp_path, {"RELAYHOST": "127.0.0.1:9"})
    queue = root / "tolvane" / "queue"
    write_entry(queue, "keep.txt", "a@local.test", ["x@remote.test"], b"one\r\n")
    write_entry(queue, "gone.txt", "a@local.test", ["y@remote.test"], b"two\r\n")
    (queue / "gone.txt.state").write_bytes(b"attempts 3\r\n")

    done = run_rundle(root, "--delete", "gone.txt")
    assert done.returncode == 0 and b"Queue entry gone deleted." in done.stdout
    assert queue_files(root) == ["keep.txt", "index/keep.txt"]

    for name, message in [("gone.txt", b"no queue entry"), ("../config.txt", b"not a queue entry"),
                          ("index", b"no queue entry")]:
        done = run_rundle(root, "--delete", name)
        assert done.returncode == 1 and message in done.stderr, (name, done.stderr)
    assert (root / "tolvane" / "config.txt").exists()
    assert run_rundle(root, "--list", "--flush").returncode == 2


def test_hold_release_and_deletion_by_id_sender_recipient_and_all(tmp_path):
    with ScriptedSmtp() as relay:
        root = bare_root(tmp_path, {"RELAYHOST": "127.0.0.1:%d" % relay.port,
                                    "RETRYINTERVAL": "3600"})
        queue = root / "tolvane" / "queue"
        entries = {"aaa": ("alice@local.test", ["bob@remote.test"]),
                   "bbb": ("eve@local.test", ["x@remote.test", "y@remote.test"]),
                   "ccc": ("alice@local.test", ["z@remote.test"]),
                   "ddd": ("alice@local.test", ["w@remote.test", "v@remote.test"]),
                   "eee": ("alice@local.test", ["u@remote.test"])}
        for name, (sender, recipients) in entries.items():
            write_entry(queue, name + ".txt", sender, recipients, b"Subject: %s\r\n\r\nx\r\n"
                        % name.encode())

        def tool(*args, status=0):
            done = run_rundle(root, *args)
            assert done.returncode == status, (args, done.stdout, done.stderr)
            return done.stdout.decode()

        assert tool("--hold", "ALL").count(" held.") == 5
        assert "Queue entry ccc released." in tool("--release", "ccc")  # the id as logged
        assert run_rundle(root).returncode == 0
        assert [m[1] for m in relay.messages] == [["z@remote.test"]]
        text = listing(root)
        assert text.count("  HELD\n") == 4 and "ccc.txt" not in text
        assert "held (rundle --release aaa)" in text

        assert "1 queue entry from <EVE@local.test> deleted." in tool("--delete-from",
                                                                      "EVE@local.test")
        assert "Recipient <w@remote.test> deleted from 1 queue entry." in tool("--delete-to",
                                                                             "w@remote.test")
        assert (queue / "index" / "ddd.txt").read_bytes() == b"v@remote.test\r\n"
        assert "Queue entry aaa deleted." in tool("--delete", "aaa")
        assert "Queue entry eee deleted." in tool("--delete", "eee.txt")  # the older form
        assert "no queue entry 'aaa'" in run_rundle(root, "--delete", "aaa").stderr.decode()
        assert sorted(queue_files(root)) == ["ddd.txt", "ddd.txt.state", "index/ddd.txt"]

        # Released, the last one goes at the next run; then ALL finds nothing left.
        tool("--release", "ALL")
        assert run_rundle(root).returncode == 0
        assert [m[1] for m in relay.messages][-1] == ["v@remote.test"]
        assert queue_files(root) == []
        assert tool("--delete", "ALL") == "Queue is empty.\n"


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.skipif(not ipv6_loopback(), reason="no IPv6 loopback address in this container")
@pytest.mark.parametrize("route", ["aaaa", "relay-literal"])
def test_mail_reaches_a_host_that_has_only_an_ipv6_address(tmp_path, route):
    with ScriptedSmtp(host="::1") as receiver, \
            NameServer(mx=[("six.test", "mx.six.test", 10)],
                       hosts=[("mx.six.test", "::1")]) as dns:
        config = {"DNSSERVER": dns.address}
        if route == "aaaa":
            config["REMOTESMTPPORT"] = str(receiver.port)
        else:
            config["RELAYHOST"] = "[::1]:%d" % receiver.port
        root = bare_root(tmp_path, config)
        write_entry(root / "tolvane" / "queue", "v6.txt", "a@local.test", ["bob@six.test"],
                    b"Subject: six\r\n\r\nhi\r\n")
        done = run_rundle(root)
        assert done.returncode == 0, done.stderr
        assert [m[1] for m in receiver.messages] == [["bob@six.test"]]
        assert queue_files(root) == []


def test_a_host_that_never_answers_the_connect_costs_the_time_out_only(tmp_path):
    # A listener whose accept queue is full drops further SYNs, as a black hole does.
    silent = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    silent.bind(("127.0.0.1", 0))
    silent.listen(0)
    port = silent.getsockname()[1]
    fillers = []
    for _ in range(4):
        c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        c.setblocking(False)
        c.connect_ex(("127.0.0.1", port))
        fillers.append(c)
    try:
        root = bare_root(tmp_path, {"RELAYHOST": "127.0.0.1:%d" % port,
                                    "REMOTESMTPTIMEOUT": "2"})
        write_entry(root / "tolvane" / "queue", "slow.txt", "a@local.test", ["b@remote.test"],
                    b"x\r\n")
        started = time.monotonic()
        assert run_rundle(root).returncode == 0
        # Unbounded, the system would retry the SYN for about two minutes.
        assert time.monotonic() - started < 60
        assert "last error: connection to 127.0.0.1:%d failed: timed out after 2 s" % port \
            in listing(root)
    finally:
        for c in fillers:
            c.close()
        silent.close()


def test_a_relay_host_on_implicit_tls_gets_the_mail_and_a_silent_one_is_named(tmp_path):
    cert, key = make_certificate(tmp_path / "pki")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(str(cert), str(key))
    with ScriptedSmtp(tls=context) as relay:
        config = {"RELAYHOST": "127.0.0.1:%d" % relay.port, "RELAYIMPLICITTLS": "Yes",
                  "RETRYINTERVAL": "3600", "REMOTESMTPTIMEOUT": "3"}
        root = bare_root(tmp_path, config)
        write_entry(root / "tolvane" / "queue", "tls.txt", "a@local.test", ["b@remote.test"],
                    b"Subject: wrapped\r\n\r\nx\r\n")
        check = run_rundle(root, "--check")
        assert check.returncode == 0, check.stdout
        assert b" (TLS from the first byte) greets: 220 scripted ESMTP" in check.stdout
        done = run_rundle(root, "--log-level", "6")
        assert done.returncode == 0, done.stderr
        assert [m[1] for m in relay.messages] == [["b@remote.test"]]
        assert re.search(rb"to=<b@remote\.test> relay=\S+ delay=\S+ tls=TLSv1\.[23] status=sent",
                         done.stderr), done.stderr
        assert queue_files(root) == []

        # Spoken to in the clear, the same host waits for a handshake and says nothing.
        with open(root / "tolvane" / "config.txt", "ab") as f:
            f.write(b"RELAYIMPLICITTLS No\r\n")
        write_entry(root / "tolvane" / "queue", "plain.txt", "a@local.test", ["c@remote.test"],
                    b"x\r\n")
        check = run_rundle(root, "--check")
        assert check.returncode == 1
        assert ("relay host 127.0.0.1:%d (STARTTLS) sent no greeting in 5 s: is it implicit TLS? "
                "then set RELAYIMPLICITTLS Yes." % relay.port).encode() in check.stdout
        assert run_rundle(root).returncode == 0
        assert "no reply from 127.0.0.1:%d in time (is RELAYHOST a port of TLS from the first " \
               "byte? then set RELAYIMPLICITTLS Yes)" % relay.port in listing(root)
