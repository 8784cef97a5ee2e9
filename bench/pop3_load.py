#!/usr/bin/env python3
"""POP3 load on a real tolvane: N messages of S bytes are first handed over by SMTP to C
users (message i to user i % C), then C clients log in at once, one per user (a maildrop is
locked to one session), and RETR every message of their maildrop.

Reports messages and megabytes per second over all clients, p50/p99 of one RETR, the time
of the login (USER/PASS and the maildrop listing) and the server's peak resident memory.

    bench/pop3_load.py [BUILD_DIR] [-n 2000] [-s 10240] [-c 4] [--tls]

With --tls the server gets a self-signed certificate and every client (the SMTP fill too)
upgrades its connection with STLS or STARTTLS first, so the figures show the cost of TLS.
"""
import argparse
import poplib
import sys
import tempfile
import threading
import time

import smtp_load


def retrieve_all(srv, users, time_limit):
    """One client per user at once: USER/PASS, STAT, RETR 1..count, QUIT."""
    deadline = time.monotonic() + time_limit
    lock = threading.Lock()
    latencies, logins, failures = [], [], []
    totals = {"messages": 0, "octets": 0, "listed": 0}
    barrier = threading.Barrier(len(users))

    def client(user):
        mine, got, octets = [], 0, 0
        try:
            barrier.wait(timeout=30)
        except threading.BrokenBarrierError:
            pass
        try:
            pop = poplib.POP3("127.0.0.1", srv.pop3_port, timeout=60)
            try:
                if srv.tls_context is not None:
                    pop.stls(srv.tls_context)
                started = time.perf_counter()
                pop.user(user)
                pop.pass_(smtp_load.PASSWORD)
                login = time.perf_counter() - started
                count, _ = pop.stat()
                for number in range(1, count + 1):
                    if time.monotonic() > deadline:
                        break
                    started = time.perf_counter()
                    _, lines, size = pop.retr(number)
                    mine.append(time.perf_counter() - started)
                    got += 1
                    octets += size
                pop.quit()
            finally:
                pop.close()
            with lock:
                logins.append(login)
                totals["listed"] += count
        except (OSError, poplib.error_proto) as error:
            with lock:
                failures.append(f"{user}: {error!r}")
        with lock:
            latencies.extend(mine)
            totals["messages"] += got
            totals["octets"] += octets

    elapsed = smtp_load.run_clients([lambda u=u: client(u) for u in users], deadline)
    latencies.sort()
    logins.sort()
    return dict(totals, seconds=elapsed, failures=failures,
                per_second=totals["messages"] / elapsed if elapsed > 0 else 0.0,
                mb_per_second=totals["octets"] / elapsed / 1e6 if elapsed > 0 else 0.0,
                p50_ms=1000 * smtp_load.percentile(latencies, 0.50),
                p99_ms=1000 * smtp_load.percentile(latencies, 0.99),
                login_max_ms=1000 * (logins[-1] if logins else float("nan")))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir", nargs="?")
    parser.add_argument("-n", "--messages", type=int, default=2000)
    parser.add_argument("-s", "--size", type=int, default=10240)
    parser.add_argument("-c", "--clients", type=int, default=4)
    parser.add_argument("--time-limit", type=float, default=600.0)
    parser.add_argument("--tls", action="store_true", help="STLS on every client connection")
    args = parser.parse_args()
    if not (1 <= args.clients <= 64 and 1 <= args.messages <= 100000
            and 256 <= args.size <= 4000000):
        sys.exit("out of bounds: 1..64 clients, 1..100000 messages, 256..4000000 bytes")
    smtp_load.choose_build_dir(args.build_dir)

    ok = True
    with tempfile.TemporaryDirectory(prefix="brevlin-pop3-load-") as tmp:
        users = smtp_load.user_names(args.clients)
        # As many POP3 workers as clients, so that none is turned away.
        with smtp_load.start_server(tmp, users, pop3_workers=max(4, args.clients),
                                    tls=args.tls) as srv:
            print("pop3: clients " + ("over STLS" if args.tls else "in plain text"))
            filled = smtp_load.send_messages(srv, users, args.messages, args.size,
                                             args.clients, args.time_limit)
            stored = sum(smtp_load.mailbox_count(srv, u) for u in users)
            print(f"pop3: filled {stored} messages of {args.size} bytes by SMTP "
                  f"({filled['per_second']:.1f} messages/s)")
            result = retrieve_all(srv, users, args.time_limit)
            hwm, _ = smtp_load.peak_rss_kb(srv.proc.pid)
            print(f"pop3: {result['messages']}/{result['listed']} messages retrieved by "
                  f"{args.clients} clients in {result['seconds']:.2f} s: "
                  f"{result['per_second']:.1f} messages/s, {result['mb_per_second']:.2f} MB/s")
            print(f"pop3: RETR latency p50 {result['p50_ms']:.2f} ms, p99 {result['p99_ms']:.2f} ms;"
                  f" slowest login (USER/PASS with the listing) {result['login_max_ms']:.1f} ms")
            print(f"pop3: server peak RSS {hwm} kB")
            for failure in (filled["failures"] + result["failures"])[:10]:
                print(f"pop3: FAILURE {failure}")
            ok = (stored == args.messages and result["listed"] == stored
                  and result["messages"] == stored and not result["failures"]
                  and not filled["failures"])
            code = srv.stop()
            ok = ok and code == 0
            print(f"pop3: server exit status {code}")
    print("pop3: " + ("OK" if ok else "PROBLEMS (see above)"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
