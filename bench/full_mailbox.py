#!/usr/bin/env python3
"""Delivery into a large mailbox beside delivery into an empty one, in one run.

A user's mailbox is filled with --fill message files (40,000 by default, named as the server
names them), then --messages messages are sent to that user and as many to a user with an
empty mailbox, in alternating rounds so that both see the same machine. Prints messages per
second for each, the ratio, and (with strace installed) the directory reads the server made
per delivery into the full mailbox.

    bench/full_mailbox.py [BUILD_DIR] [--fill 40000] [--messages 1000] [--clients 4]

Loopback only; the server runs on a temporary device root.
"""
import argparse
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import smtp_load  # noqa: E402


def fill_mailbox(folder, count):
    folder.mkdir(parents=True, exist_ok=True)
    text = b"From: old@localhost\r\nSubject: old\r\n\r\nold message\r\n"
    for k in range(count):
        name = f"{k:08x}-20260101-000000-{k % 1000:03d}.txt"
        (folder / name).write_bytes(text)


def directory_reads(pid, action):
    """Runs action() with strace counting the server's getdents64 calls; (result, calls) or
    (result, None) without strace."""
    if shutil.which("strace") is None:
        return action(), None
    log = tempfile.NamedTemporaryFile(prefix="strace-", suffix=".txt", delete=False)
    tracer = subprocess.Popen(["strace", "-f", "-c", "-e", "trace=getdents64", "-o", log.name,
                               "-p", str(pid)], stderr=subprocess.DEVNULL)
    time.sleep(1.0)  # strace attaches to every thread first
    result = action()
    tracer.terminate()
    tracer.wait(timeout=30)
    text = pathlib.Path(log.name).read_text()
    pathlib.Path(log.name).unlink()
    match = re.search(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?getdents64", text, re.M)
    return result, int(match.group(1)) if match else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", nargs="?")
    parser.add_argument("--fill", type=int, default=40000)
    parser.add_argument("--messages", type=int, default=1000)
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    smtp_load.choose_build_dir(args.build_dir)

    with tempfile.TemporaryDirectory(prefix="brevlin-full-") as tmp:
        srv = smtp_load.start_server(tmp, ["empty", "full"])
        try:
            fill_mailbox(srv.home / "local" / "full", args.fill)
            rates = {"empty": [], "full": []}
            per_round = max(1, args.messages // args.rounds)
            for _ in range(args.rounds):
                for user in ("empty", "full"):
                    result = smtp_load.send_messages(srv, [user], per_round, 10240, args.clients,
                                                     600.0)
                    if result["failures"]:
                        sys.exit(f"{user}: {result['failures'][:3]}")
                    rates[user].append(result["per_second"])
            sent = 50
            _, reads = directory_reads(srv.proc.pid, lambda: smtp_load.send_messages(
                srv, ["full"], sent, 10240, 1, 600.0))
        finally:
            srv.stop()
    empty = sorted(rates["empty"])[len(rates["empty"]) // 2]
    full = sorted(rates["full"])[len(rates["full"]) // 2]
    print(f"delivery, 10 KB messages, {args.clients} clients, median of {args.rounds} rounds")
    print(f"  into an empty mailbox            {empty:8.1f} messages/s")
    print(f"  into a mailbox of {args.fill:>6} messages {full:8.1f} messages/s")
    print(f"  ratio full/empty                 {full / empty:8.2f}")
    if reads is None:
        print("  directory reads per delivery     (strace not installed)")
    else:
        print(f"  directory reads per delivery     {reads / sent:8.2f} ({reads} over {sent})")


if __name__ == "__main__":
    main()
