#!/usr/bin/env python3
"""SMTP load on a real tolvane: N messages of S bytes over C client connections at once,
then a "busy pool" round where more clients than workers connect together.

Reports messages per second, p50/p99 of the full MAIL .. RCPT .. DATA .. "." exchange, the
server's peak resident memory (VmHWM) and whether every message landed in a mailbox; for
the busy round how many clients were greeted, turned away or never connected, and whether
the server still answers afterwards.

    bench/smtp_load.py [BUILD_DIR] [-n 2000] [-s 10240] [-c 4] [--busy-clients 50] [--tls]

With --tls the server gets a self-signed certificate and every load client says STARTTLS
(and EHLO again) before its first message, so the figures show the cost of TLS.
With --dkim the load runs twice, into a server without a DKIM key and into one that signs
every message (a fresh RSA 2048 key for the From domain), and the ratio is printed.
With --checks the load runs twice, into a server with the checks of incoming mail off and
into one with them on (MAILAUTH): the load comes from a client that may not relay, its
messages are signed (RSA 2048, python3-dkim) for a domain whose SPF, DKIM and DMARC records
a dnsmasq on loopback serves (answers kept 300 s), and the ratio is printed.

BUILD_DIR (or $BREVLIN_BUILD_DIR) holds the tolvane to measure; a private copy of it runs
on a temporary device root with free ports on 127.0.0.1. Loopback only, every wait bounded.
"""
import argparse
import base64
import os
import pathlib
import shutil
import smtplib
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "integration"))

import brevlin  # noqa: E402  (the integration tests' harness)
import tls_support  # noqa: E402

PASSWORD = "bench-pw"


def choose_build_dir(argument):
    folder = pathlib.Path(argument or os.environ.get("BREVLIN_BUILD_DIR")
                          or HERE.parent / "build-bench").resolve()
    if not (folder / "bin" / "tolvane").is_file():
        sys.exit(f"no tolvane in {folder}: build it first (bench/run.sh does)")
    brevlin.BUILD_DIR = folder
    brevlin.PROGRAM_DIR = folder / "bin"
    return folder


def user_names(count):
    return [f"bench{k}" for k in range(count)]


def start_server(tmp, users, smtp_workers=4, pop3_workers=4, tls=False, dkim=False):
    """A tolvane on a fresh root below `tmp`, with the given users and pool sizes. The
    idle limits are the defaults; the size limit is raised so that -s up to 1 MB works.
    With `tls` it has a fresh self-signed certificate, and `tls_context` of the result is
    a client context that trusts it (else None)."""
    # Every load client connects from 127.0.0.1: no per-address share of the pool.
    config = {"SMTPSERVERS": str(smtp_workers), "POP3SERVERS": str(pop3_workers),
              "MAXMAILSIZE": "4096000", "MAXCLIENTCONNECTIONS": "0"}
    if dkim:
        # A key for localhost, the From domain of every load message; the load clients come
        # from 127.0.0.1, which RELAYCLIENTS lists by default, so every message is signed.
        srv = brevlin.Server(tmp, config=config, users={u: PASSWORD for u in users}, start=False)
        subprocess.run([str(srv.program), "--root", str(srv.root), "--dkim-keygen", "localhost",
                        "bench"], check=True, stdout=subprocess.DEVNULL, timeout=120)
        srv.start()
        srv.tls_context = None
        return srv
    if not tls:
        srv = brevlin.Server(tmp, config=config, users={u: PASSWORD for u in users})
        srv.tls_context = None
        return srv
    cert, key = tls_support.make_certificate(pathlib.Path(tmp) / "pki")
    config.update({"TLSCERTFILE": tls_support.CERT_SETTING, "TLSKEYFILE": tls_support.KEY_SETTING})
    srv = brevlin.Server(tmp, config=config, users={u: PASSWORD for u in users}, start=False)
    shutil.copy(cert, srv.home / "cert.pem")
    shutil.copy(key, srv.home / "key.pem")
    srv.start()
    srv.tls_context = ssl.create_default_context(cafile=str(cert))
    return srv


def message_bytes(index, size):
    """A message of about `size` bytes: a few header lines and 76-character body lines."""
    head = (f"From: load@localhost\r\nTo: bench@localhost\r\nSubject: load {index}\r\n"
            f"Message-ID: <load-{index}@localhost>\r\n\r\n").encode()
    line = (b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-load-message.")[:76]
    body = bytearray()
    while len(head) + len(body) + 78 <= size:
        body += line + b"\r\n"
    return head + bytes(body)


def peak_rss_kb(pid):
    """VmHWM (peak resident set) and VmRSS of a process in kB, or (None, None)."""
    found = {}
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                key, _, value = line.partition(":")
                if key in ("VmHWM", "VmRSS"):
                    found[key] = int(value.split()[0])
    except OSError:
        return None, None
    return found.get("VmHWM"), found.get("VmRSS")


def mailbox_count(srv, user):
    folder = srv.home / "local" / user
    return sum(1 for f in folder.iterdir() if f.is_file() and f.suffix == ".txt")


def run_clients(targets, deadline):
    """Runs each target on a thread of its own, all at once, and waits for them (a little past
    the deadline at most). Returns the seconds from the first start to the last end."""
    threads = [threading.Thread(target=t, daemon=True) for t in targets]
    started = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=max(1.0, deadline - time.monotonic() + 120))
    return time.perf_counter() - started


def percentile(sorted_values, fraction):
    if not sorted_values:
        return float("nan")
    index = min(len(sorted_values) - 1, int(round(fraction * (len(sorted_values) - 1))))
    return sorted_values[index]


def send_messages(srv, users, count, size, clients, time_limit, bodies=None,
                  sender="load@localhost"):
    """Sends `count` messages over `clients` connections at once; message i goes to user
    i % len(users). Returns a dict of the results."""
    deadline = time.monotonic() + time_limit
    next_index = [0]
    lock = threading.Lock()
    latencies = []
    failures = []
    bodies = bodies or [message_bytes(k, size) for k in range(16)]

    def take():
        with lock:
            if next_index[0] >= count or time.monotonic() > deadline:
                return None
            next_index[0] += 1
            return next_index[0] - 1

    def client():
        mine = []
        try:
            with smtplib.SMTP("127.0.0.1", srv.smtp_port, timeout=60) as smtp:
                smtp.ehlo("load.example")
                if srv.tls_context is not None:
                    smtp.starttls(context=srv.tls_context)
                    smtp.ehlo("load.example")
                while (index := take()) is not None:
                    body = bodies[index % 16]
                    rcpt = f"{users[index % len(users)]}@localhost"
                    started = time.perf_counter()
                    try:
                        refused = smtp.sendmail(sender, [rcpt], body)
                    except smtplib.SMTPException as error:
                        with lock:
                            failures.append(f"message {index}: {error!r}")
                        continue
                    mine.append(time.perf_counter() - started)
                    if refused:
                        with lock:
                            failures.append(f"message {index}: refused {refused}")
        except (OSError, smtplib.SMTPException) as error:
            with lock:
                failures.append(f"connection: {error!r}")
        with lock:
            latencies.extend(mine)

    elapsed = run_clients([client] * clients, deadline)

    latencies.sort()
    sent = len(latencies)
    return {"sent": sent, "wanted": count, "seconds": elapsed,
            "per_second": sent / elapsed if elapsed > 0 else 0.0,
            "p50_ms": 1000 * percentile(latencies, 0.50),
            "p99_ms": 1000 * percentile(latencies, 0.99),
            "max_ms": 1000 * (latencies[-1] if latencies else float("nan")),
            "failures": failures}


def busy_round(srv, clients, hold_seconds, time_limit=120.0):
    """`clients` connections at once. A greeted client holds its worker for hold_seconds and
    quits; a connection closed before any greeting was turned away. Returns counts."""
    barrier = threading.Barrier(clients)
    outcome = {"greeted": 0, "turned_away": 0, "no_connection": 0, "other": 0}
    lock = threading.Lock()
    connect_times = []

    def client():
        kind = "other"
        try:
            barrier.wait(timeout=30)
        except threading.BrokenBarrierError:
            pass
        started = time.perf_counter()
        try:
            with socket.create_connection(("127.0.0.1", srv.smtp_port), timeout=30) as s:
                with lock:
                    connect_times.append(time.perf_counter() - started)
                try:
                    greeting = s.recv(512)
                except ConnectionResetError:
                    greeting = b""
                if greeting.startswith(b"220"):
                    kind = "greeted"
                    time.sleep(hold_seconds)  # keep the worker busy while the others arrive
                    s.sendall(b"QUIT\r\n")
                    s.recv(512)
                elif greeting == b"":
                    kind = "turned_away"
        except socket.timeout:
            kind = "no_connection"
        except ConnectionRefusedError:
            kind = "no_connection"
        except OSError:
            kind = "other"
        with lock:
            outcome[kind] += 1

    threads = [threading.Thread(target=client, daemon=True) for _ in range(clients)]
    started = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=time_limit)
    outcome["seconds"] = time.perf_counter() - started
    connect_times.sort()
    outcome["connect_p99_ms"] = 1000 * percentile(connect_times, 0.99)
    return outcome


def still_serving(srv, user):
    """True when the server process runs and a fresh client can hand over a message."""
    if srv.proc is None or srv.proc.poll() is not None:
        return False
    before = mailbox_count(srv, user)
    try:
        with smtplib.SMTP("127.0.0.1", srv.smtp_port, timeout=30) as smtp:
            smtp.sendmail("load@localhost", [f"{user}@localhost"], message_bytes(-1, 512))
    except (OSError, smtplib.SMTPException):
        return False
    return mailbox_count(srv, user) == before + 1


def print_smtp(result, landed, hwm_before, hwm_after, size, clients):
    print(f"smtp: {result['sent']}/{result['wanted']} messages of {size} bytes over "
          f"{clients} connections in {result['seconds']:.2f} s: "
          f"{result['per_second']:.1f} messages/s")
    print(f"smtp: exchange latency p50 {result['p50_ms']:.2f} ms, p99 {result['p99_ms']:.2f} ms, "
          f"max {result['max_ms']:.2f} ms")
    print(f"smtp: server peak RSS {hwm_after} kB (before the load {hwm_before} kB)")
    print(f"smtp: stored {landed} of {result['sent']} accepted messages")
    for failure in result["failures"][:10]:
        print(f"smtp: FAILURE {failure}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir", nargs="?")
    parser.add_argument("-n", "--messages", type=int, default=2000)
    parser.add_argument("-s", "--size", type=int, default=10240)
    parser.add_argument("-c", "--clients", type=int, default=4)
    parser.add_argument("--workers", type=int, default=4, help="SMTPSERVERS of the server")
    parser.add_argument("--busy-clients", type=int, default=50)
    parser.add_argument("--hold", type=float, default=2.0,
                        help="seconds a greeted client of the busy round keeps its worker")
    parser.add_argument("--time-limit", type=float, default=600.0)
    parser.add_argument("--tls", action="store_true", help="STARTTLS on every load connection")
    parser.add_argument("--dkim", action="store_true",
                        help="the intake without and with DKIM signing, side by side")
    parser.add_argument("--checks", action="store_true",
                        help="the intake with the SPF/DKIM/DMARC checks off and on, side by side")
    args = parser.parse_args()
    if not (1 <= args.clients <= 64 and 1 <= args.messages <= 100000
            and 256 <= args.size <= 4000000 and 0 <= args.busy_clients <= 200):
        sys.exit("out of bounds: 1..64 clients, 1..100000 messages, 256..4000000 bytes, "
                 "0..200 busy clients")
    choose_build_dir(args.build_dir)
    if args.dkim:
        return dkim_side_by_side(args)
    if args.checks:
        return checks_side_by_side(args)

    ok = True
    with tempfile.TemporaryDirectory(prefix="brevlin-smtp-load-") as tmp:
        users = user_names(args.clients)
        with start_server(tmp, users, smtp_workers=args.workers, tls=args.tls) as srv:
            print("smtp: load clients " + ("over STARTTLS" if args.tls else "in plain text"))
            hwm_before, _ = peak_rss_kb(srv.proc.pid)
            result = send_messages(srv, users, args.messages, args.size, args.clients,
                                   args.time_limit)
            hwm_after, _ = peak_rss_kb(srv.proc.pid)
            landed = sum(mailbox_count(srv, u) for u in users)
            print_smtp(result, landed, hwm_before, hwm_after, args.size, args.clients)
            ok = ok and landed == result["sent"] == args.messages and not result["failures"]

            if args.busy_clients:
                busy = busy_round(srv, args.busy_clients, args.hold)
                alive = still_serving(srv, users[0])
                hwm_busy, _ = peak_rss_kb(srv.proc.pid) if srv.proc else (None, None)
                print(f"busy: {args.workers} workers, {args.busy_clients} clients at once: "
                      f"{busy['greeted']} greeted, {busy['turned_away']} turned away, "
                      f"{busy['no_connection']} no connection, {busy['other']} other "
                      f"({busy['seconds']:.1f} s, connect p99 {busy['connect_p99_ms']:.1f} ms)")
                print(f"busy: server {'still serving' if alive else 'NOT SERVING'} afterwards; "
                      f"peak RSS {hwm_busy} kB")
                ok = ok and alive
            code = srv.stop()
            print(f"smtp: server exit status {code}")
            ok = ok and code == 0
    print("smtp: " + ("OK" if ok else "PROBLEMS (see above)"))
    return 0 if ok else 1


def dkim_side_by_side(args):
    """The same load into a server without a DKIM key and one that signs every message
    (RSA 2048), one after the other in this run; prints both and the ratio."""
    rates = {}
    ok = True
    for signing in (False, True):
        label = "signing on" if signing else "signing off"
        with tempfile.TemporaryDirectory(prefix="brevlin-smtp-dkim-") as tmp:
            users = user_names(args.clients)
            with start_server(tmp, users, smtp_workers=args.workers, dkim=signing) as srv:
                print(f"smtp: {label}")
                hwm_before, _ = peak_rss_kb(srv.proc.pid)
                result = send_messages(srv, users, args.messages, args.size, args.clients,
                                       args.time_limit)
                hwm_after, _ = peak_rss_kb(srv.proc.pid)
                landed = sum(mailbox_count(srv, u) for u in users)
                print_smtp(result, landed, hwm_before, hwm_after, args.size, args.clients)
                signed = sum(1 for u in users for f in (srv.home / "local" / u).iterdir()
                             if b"DKIM-Signature:" in f.read_bytes()[:4096])
                print(f"smtp: {signed} of {landed} stored messages carry a DKIM-Signature")
                ok = ok and landed == result["sent"] == args.messages and not result["failures"]
                ok = ok and signed == (landed if signing else 0)
                rates[signing] = result["per_second"]
                ok = ok and srv.stop() == 0
    if rates[False] > 0:
        print(f"dkim: signing on / off = {rates[True]:.1f} / {rates[False]:.1f} messages/s "
              f"= {rates[True] / rates[False]:.2f}")
    print("smtp: " + ("OK" if ok else "PROBLEMS (see above)"))
    return 0 if ok else 1


CHECKED_DOMAIN = "load.test"


def checked_load(tmp, size):
    """The records of CHECKED_DOMAIN (a fresh RSA 2048 key) and 16 messages from it, signed."""
    import dkim  # python3-dkim, as the integration tests use it
    key = pathlib.Path(tmp) / "load.pem"
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                    "rsa_keygen_bits:2048", "-out", str(key)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    public = subprocess.run(["openssl", "pkey", "-in", str(key), "-pubout", "-outform", "DER"],
                            check=True, capture_output=True, timeout=60).stdout
    records = [(f"bench._domainkey.{CHECKED_DOMAIN}",
                "v=DKIM1; k=rsa; p=" + base64.b64encode(public).decode()),
               (CHECKED_DOMAIN, "v=spf1 ip4:127.0.0.0/8 -all"),
               (f"_dmarc.{CHECKED_DOMAIN}", "v=DMARC1; p=reject")]
    private = key.read_bytes()
    bodies = []
    for k in range(16):
        plain = message_bytes(k, size).replace(b"load@localhost", b"load@" + CHECKED_DOMAIN.encode())
        bodies.append(dkim.sign(plain, b"bench", CHECKED_DOMAIN.encode(), private,
                                include_headers=[b"from", b"to", b"subject", b"message-id"])
                      + plain)
    return records, bodies


def checks_side_by_side(args):
    """The same signed load from a client that may not relay (RELAYCLIENTS names another
    address) into a server with MAILAUTH Off and one with it On, one after the other in this
    run, asking a dnsmasq on loopback; prints both and the ratio."""
    from rundle_support import NameServer
    rates = {}
    ok = True
    with tempfile.TemporaryDirectory(prefix="brevlin-smtp-checks-") as keys:
        records, bodies = checked_load(keys, args.size)
        with NameServer(txt=records, ttl=300) as ns:
            for checking in (False, True):
                label = "checks on" if checking else "checks off"
                with tempfile.TemporaryDirectory(prefix="brevlin-smtp-checks-") as tmp:
                    users = user_names(args.clients)
                    config = {"SMTPSERVERS": str(args.workers), "POP3SERVERS": "1",
                              "MAXMAILSIZE": "4096000", "MAXCLIENTCONNECTIONS": "0",
                              "RELAYCLIENTS": "192.0.2.1", "POPBEFORESMTP": "Off",
                              "DNSSERVER": ns.address, "MAILAUTH": "On" if checking else "Off"}
                    with brevlin.Server(tmp, config=config,
                                        users={u: PASSWORD for u in users}) as srv:
                        srv.tls_context = None
                        print(f"smtp: {label}")
                        hwm_before, _ = peak_rss_kb(srv.proc.pid)
                        result = send_messages(srv, users, args.messages, args.size,
                                               args.clients, args.time_limit, bodies=bodies,
                                               sender="load@" + CHECKED_DOMAIN)
                        hwm_after, _ = peak_rss_kb(srv.proc.pid)
                        landed = sum(mailbox_count(srv, u) for u in users)
                        print_smtp(result, landed, hwm_before, hwm_after, args.size, args.clients)
                        passed = sum(1 for u in users for f in (srv.home / "local" / u).iterdir()
                                     if b"dmarc=pass" in f.read_bytes()[:4096])
                        print(f"smtp: {passed} of {landed} stored messages passed DMARC")
                        ok = ok and landed == result["sent"] == args.messages
                        ok = ok and not result["failures"]
                        ok = ok and passed == (landed if checking else 0)
                        rates[checking] = result["per_second"]
                        ok = ok and srv.stop() == 0
    if rates[False] > 0:
        print(f"checks: on / off = {rates[True]:.1f} / {rates[False]:.1f} messages/s "
              f"= {rates[True] / rates[False]:.2f} (goal: at least 0.80)")
    print("smtp: " + ("OK" if ok else "PROBLEMS (see above)"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
