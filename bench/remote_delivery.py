#!/usr/bin/env python3
"""rundle beside Postfix on remote delivery: how fast each empties the same queue into a
receiving SMTP server that is far away.

    bench/remote_delivery.py BUILD_DIR [--messages 300] [--domains 20] [--size 10240]
                             [--delays 0,20] [--newsletter 1000] [--no-postfix]
                             [--set KEY=VALUE ...]

BUILD_DIR holds bin/rundle (bench/remote_delivery.sh builds it and installs Postfix).

- The receiver: an SMTP server on loopback (its own process, asyncio) that offers
  PIPELINING and answers every command --delay milliseconds after the command arrived (the
  greeting as long after the connect), as a host across a continent does: a round trip
  costs the delay, and commands sent together are answered together. It counts messages
  and connections, and stores nothing.
- The queue: --messages messages of --size bytes, each to one recipient, spread over
  --domains domains, all routed to the receiver as the relay host (rundle: RELAYHOST;
  Postfix: relayhost). rundle's entries are written in the server's layout; Postfix's are
  sent to its SMTP port while its smtp transport is held back (defer_transports), then
  released with postqueue -f.
- Messages/s: from the start of rundle (or the flush of Postfix) until the receiver has
  every message; the ratio rundle / Postfix.
- Memory: rundle's peak resident size (getrusage, by GNU time); for Postfix the
  peak of the summed resident size of its qmgr and smtp processes, sampled every 50 ms.
- Logging: rundle logs to a syslog receiver that writes the lines of severity info and
  above to a file; Postfix to a file (maillog_file). "no log": rundle's datagrams go to a
  socket nobody reads, Postfix's maillog_file is /dev/null.
- The newsletter: --newsletter messages to one recipient each at one provider, whose mail
  host is the receiver (rundle: its MX record from a dnsmasq on loopback; Postfix: the
  transport table), with the delay of the last --delays value.

Loopback only; every wait is bounded. Needs root for Postfix's private instance.
"""
import argparse
import asyncio
import multiprocessing
import os
import pathlib
import shutil
import smtplib
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
PEERS = HERE / "peers"


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.01)
    raise RuntimeError(f"timed out waiting for {what}")


# ---------------------------------------------------------------- the receiver

def receiver_main(port, delay_ms, messages, connections, ready):
    """The far-away SMTP server (runs in a process of its own)."""
    delay = delay_ms / 1000.0

    async def session(reader, writer):
        with connections.get_lock():
            connections.value += 1
        loop = asyncio.get_running_loop()
        # Replies go out in order, each `delay` after its command came in.
        pending = asyncio.Queue()

        async def send_replies():
            while True:
                due, text = await pending.get()
                if text is None:
                    return
                wait = due - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                writer.write(text)
                if text.startswith(b"221"):
                    await writer.drain()
                    writer.close()
                    return

        sender = asyncio.create_task(send_replies())
        pending.put_nowait((loop.time() + delay, b"220 far.bench.test ESMTP\r\n"))
        in_data = False
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                now = loop.time()
                if in_data:
                    if line == b".\r\n":
                        in_data = False
                        with messages.get_lock():
                            messages.value += 1
                        pending.put_nowait((now + delay, b"250 2.0.0 queued\r\n"))
                    continue
                verb = line[:4].upper()
                if verb == b"EHLO":
                    reply = (b"250-far.bench.test\r\n250-PIPELINING\r\n250-SIZE 10240000\r\n"
                             b"250-8BITMIME\r\n250 ENHANCEDSTATUSCODES\r\n")
                elif verb == b"DATA":
                    in_data = True
                    reply = b"354 go ahead\r\n"
                elif verb == b"QUIT":
                    pending.put_nowait((now + delay, b"221 2.0.0 bye\r\n"))
                    break
                else:
                    reply = b"250 2.0.0 ok\r\n"
                pending.put_nowait((now + delay, reply))
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        pending.put_nowait((0, None))
        try:
            await sender
        except ConnectionError:
            pass
        writer.close()

    async def main():
        server = await asyncio.start_server(session, "127.0.0.1", port, backlog=512,
                                            limit=1 << 20)
        ready.set()
        async with server:
            await server.serve_forever()

    asyncio.run(main())


class Receiver:
    def __init__(self, delay_ms):
        self.port = free_port()
        self.messages = multiprocessing.Value("l", 0)
        self.connections = multiprocessing.Value("l", 0)
        ready = multiprocessing.Event()
        self.proc = multiprocessing.Process(
            target=receiver_main, daemon=True,
            args=(self.port, delay_ms, self.messages, self.connections, ready))
        self.proc.start()
        if not ready.wait(20):
            raise RuntimeError("receiver did not start")

    def reset(self):
        self.messages.value = 0
        self.connections.value = 0

    def close(self):
        self.proc.terminate()
        self.proc.join(10)


# ---------------------------------------------------------------- syslog receiver

def syslog_main(port, path, ready):
    """Writes the datagrams of severity info (6) and above to `path`."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        s.bind(("127.0.0.1", port))
        ready.set()
        with open(path, "ab", buffering=1 << 16) as out:
            while True:
                data = s.recv(2048)
                end = data.find(b">")
                if data[:1] == b"<" and end > 0 and int(data[1:end]) % 8 <= 6:
                    out.write(data + b"\n")
                    out.flush()


class SyslogFile:
    def __init__(self, path):
        self.port = free_port(socket.SOCK_DGRAM)
        self.path = path
        ready = multiprocessing.Event()
        self.proc = multiprocessing.Process(target=syslog_main, daemon=True,
                                            args=(self.port, str(path), ready))
        self.proc.start()
        ready.wait(20)

    def close(self):
        self.proc.terminate()
        self.proc.join(10)


# ---------------------------------------------------------------- messages

def message_body(index, size):
    head = (f"From: news@bench.test\r\nTo: reader{index}@example.test\r\n"
            f"Subject: load {index}\r\nMessage-ID: <load-{index}@bench.test>\r\n\r\n")
    line = "x" * 70 + "\r\n"
    body = head + line * max(0, (size - len(head)) // len(line))
    return body.encode()


def recipients(count, domains, provider=None):
    if provider:
        return [f"reader{i}@{provider}" for i in range(count)]
    return [f"reader{i}@d{i % domains}.example.test" for i in range(count)]


# ---------------------------------------------------------------- rundle

class DnsMx:
    """dnsmasq answering one MX record (the newsletter provider) on loopback."""

    def __init__(self, domain):
        self.port = free_port(socket.SOCK_DGRAM)
        args = ["/usr/sbin/dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts",
                "--conf-file=/dev/null", "--pid-file=", f"--port={self.port}",
                "--listen-address=127.0.0.1", "--bind-interfaces", "--local=/test/",
                f"--mx-host={domain},mx.{domain},10", f"--host-record=mx.{domain},127.0.0.1"]
        if os.geteuid() == 0:
            args.append("--user=root")
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # rundle must not start before dnsmasq answers: a refused query defers the whole
        # newsletter ("Could not contact DNS servers"), which a fixed pause let happen on a
        # busy machine.
        self.domain = domain
        wait_until(self._answers, 10, "dnsmasq's first answer")

    def _answers(self):
        if self.proc.poll() is not None:
            raise RuntimeError("dnsmasq ended at start")
        name = b"".join(bytes([len(p)]) + p.encode() for p in self.domain.split(".")) + b"\0"
        # Id 0x1234, recursion desired, one question: MX, class IN.
        query = (b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00" + name +
                 b"\x00\x0f\x00\x01")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.settimeout(0.2)
            try:
                probe.sendto(query, ("127.0.0.1", self.port))
                return probe.recv(512)[:2] == b"\x12\x34"
            except OSError:  # refused (not bound yet) or no answer in time
                return False

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


def run_rundle(build, work, receiver, rcpts, size, log_path, dns=None, extra=()):
    """Fills a queue, runs rundle once and returns (seconds, peak RSS kB, rundle's exit)."""
    root = work / "rundle-root"
    shutil.rmtree(root, ignore_errors=True)
    queue = root / "tolvane" / "queue"
    for sub in ("tolvane/queue/index", "tolvane/local", "tolvane/tmp"):
        (root / sub).mkdir(parents=True)
    syslog = SyslogFile(log_path) if log_path else None
    if syslog:
        log_port = syslog.port
    else:
        # Datagrams into a socket that is never read: sent, and dropped.
        sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sink.bind(("127.0.0.1", 0))
        log_port = sink.getsockname()[1]
    config = {"ME": "bench.test", "SYSLOGPORT": log_port}
    if dns:
        config.update(DNSSERVER=f"127.0.0.1:{dns.port}", REMOTESMTPPORT=receiver.port)
    else:
        config.update(RELAYHOST=f"127.0.0.1:{receiver.port}", DNSSERVER="127.0.0.1:9")
    config.update(dict(setting.split("=", 1) for setting in extra))
    (root / "tolvane" / "config.txt").write_text(
        "".join(f"{k} {v}\r\n" for k, v in config.items()))
    for i, rcpt in enumerate(rcpts):
        name = "%08x-20260101-000000-%03d.txt" % (i, i % 1000)
        (queue / "index" / name).write_bytes(rcpt.encode() + b"\r\n")
        (queue / name).write_bytes(
            b"Return-Path: <news@bench.test>\r\nReceived: from bench (127.0.0.1)\r\n"
            b"    by bench.test; Thu, 01 Jan 2026 00:00:00 +0000\r\n" + message_body(i, size))
    subprocess.run(["sync"])
    receiver.reset()
    env = dict(os.environ, TOLVANE_ROOT=str(root))
    # GNU time reports the peak resident size of rundle itself (getrusage of a child that
    # a small program started: a child forked from this Python would carry its size).
    peak_file = work / "rundle-peak"
    started = time.monotonic()
    proc = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", str(peak_file),
                           str(build / "bin" / "rundle")], env=env, stdin=subprocess.DEVNULL)
    took = time.monotonic() - started
    user, system, peak_kb = peak_file.read_text().split()[-3:]
    peak_kb = int(peak_kb)
    print(f"  (rundle: {float(user) + float(system):.2f} s of CPU, {took:.2f} s)")
    wait_until(lambda: receiver.messages.value >= len(rcpts), 30, "the receiver's count")
    if syslog:
        time.sleep(0.3)
        syslog.close()
    else:
        sink.close()
    left = sum(1 for _ in (queue / "index").iterdir())
    if left or proc.returncode != 0:
        raise RuntimeError(f"rundle left {left} entries, exit {proc.returncode}")
    return took, peak_kb, receiver.connections.value


# ---------------------------------------------------------------- Postfix

def fill_template(name, target, values):
    text = (PEERS / name).read_text()
    for key, value in values.items():
        text = text.replace(f"@{key}@", str(value))
    pathlib.Path(target).write_text(text)


def process_rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def postfix_delivery_pids():
    """The pids of Postfix's qmgr and smtp processes."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv0 = f.read().split(b"\0")[0]
        except OSError:
            continue
        if argv0 in (b"qmgr", b"smtp") or argv0.endswith((b"/qmgr", b"/smtp")):
            found.append(int(entry))
    return found


class PeakRss:
    def __init__(self, pids_of):
        self.peak, self._stop, self._pids_of = 0, threading.Event(), pids_of
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, sum(process_rss_kb(p) for p in self._pids_of()))
            self._stop.wait(0.05)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.peak


def run_postfix(work, receiver, rcpts, size, log_path, provider=None):
    root = work / "postfix"
    if root.exists():
        subprocess.run(["postfix", "-c", str(root / "etc"), "stop"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(root)
    for sub in ("etc", "queue", "data"):
        (root / sub).mkdir(parents=True)
    shutil.chown(root / "data", "postfix")
    smtp_port = free_port()
    transport = ""
    relayhost = f"[127.0.0.1]:{receiver.port}"
    if provider:
        transport = f"hash:{root}/etc/transport"
        relayhost = ""
    if log_path:
        log_path.touch()
        shutil.chown(log_path, "postfix")
    fill_template("postfix-relay-main.cf.in", root / "etc" / "main.cf",
                  {"ROOT": root, "RELAYHOST": relayhost, "TRANSPORT": transport,
                   "MAILLOG": log_path if log_path else "/dev/null"})
    fill_template("postfix-relay-master.cf.in", root / "etc" / "master.cf",
                  {"LISTEN": f"127.0.0.1:{smtp_port}"})
    if provider:
        (root / "etc" / "transport").write_text(f"{provider} smtp:[127.0.0.1]:{receiver.port}\n")
        subprocess.run(["postmap", "-c", str(root / "etc"), str(root / "etc" / "transport")],
                       check=True)
    subprocess.run(["postfix", "-c", str(root / "etc"), "start"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def connectable():
        try:
            socket.create_connection(("127.0.0.1", smtp_port), timeout=1).close()
            return True
        except OSError:
            return False

    wait_until(connectable, 30, "postfix's SMTP port")
    with smtplib.SMTP("127.0.0.1", smtp_port, timeout=60) as client:
        for i, rcpt in enumerate(rcpts):
            client.sendmail("news@bench.test", [rcpt], message_body(i, size))
    queue = root / "queue"

    def queued(folder):
        return sum(len(files) for _, _, files in os.walk(queue / folder))

    # Every message held back in the deferred queue before the clock starts.
    wait_until(lambda: queued("deferred") >= len(rcpts) and queued("incoming") == 0
               and queued("active") == 0, 120, "postfix's deferred queue")
    subprocess.run(["postconf", "-c", str(root / "etc"), "-e", "defer_transports ="], check=True)
    subprocess.run(["postfix", "-c", str(root / "etc"), "reload"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    time.sleep(1.0)
    receiver.reset()
    peak = PeakRss(postfix_delivery_pids)
    started = time.monotonic()
    subprocess.run(["postqueue", "-c", str(root / "etc"), "-f"], check=True)
    wait_until(lambda: receiver.messages.value >= len(rcpts), 600, "postfix's delivery")
    took = time.monotonic() - started
    rss = peak.stop()
    connections = receiver.connections.value
    subprocess.run(["postfix", "-c", str(root / "etc"), "stop"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return took, rss, connections


# ---------------------------------------------------------------- main

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--messages", type=int, default=300)
    parser.add_argument("--domains", type=int, default=20)
    parser.add_argument("--size", type=int, default=10240)
    parser.add_argument("--delays", default="0,20")
    parser.add_argument("--newsletter", type=int, default=1000)
    parser.add_argument("--no-postfix", action="store_true")
    parser.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                        help="a setting for rundle's config.txt (REMOTECONCURRENCY=40)")
    args = parser.parse_args()
    build = args.build.resolve()
    with_postfix = not args.no_postfix and shutil.which("postfix") is not None
    if not with_postfix:
        print("(Postfix not measured)")

    work = pathlib.Path(tempfile.mkdtemp(prefix="remote-bench-"))
    os.chmod(work, 0o755)
    rows = []
    try:
        delays = [int(d) for d in args.delays.split(",")]
        cases = [(d, logged, None) for d in delays for logged in (True, False)]
        if args.newsletter:
            cases.append((delays[-1], True, "provider.test"))
        for delay, logged, provider in cases:
            receiver = Receiver(delay)
            dns = DnsMx(provider) if provider else None
            try:
                count = args.newsletter if provider else args.messages
                rcpts = recipients(count, args.domains, provider)
                label = (f"newsletter {count} to one provider, {delay} ms" if provider else
                         f"{count} x {args.size // 1024} KB, {args.domains} domains, "
                         f"{delay} ms")
                label += ", log" if logged else ", no log"
                log = work / ("rundle.log" if logged else "")
                took, rss, conns = run_rundle(build, work, receiver, rcpts, args.size,
                                              log if logged else None, dns, args.set)
                lines = sum(1 for _ in open(log, "rb")) if logged else 0
                if logged:
                    log.unlink()
                mine = (count / took, rss, conns, lines)
                theirs = None
                if with_postfix:
                    plog = work / "postfix.log" if logged else None
                    ptook, prss, pconns = run_postfix(work, receiver, rcpts, args.size,
                                                      plog, provider)
                    plines = sum(1 for _ in open(plog, "rb")) if logged else 0
                    theirs = (count / ptook, prss, pconns, plines)
                rows.append((label, mine, theirs))
                print_row(label, mine, theirs)
            finally:
                receiver.close()
                if dns:
                    dns.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def print_row(label, mine, theirs):
    print(f"\n{label}")
    print(f"  rundle : {mine[0]:8.1f} msg/s  peak RSS {mine[1] / 1024:6.1f} MB  "
          f"{mine[2]:4d} connections  {mine[3]:6d} log lines")
    if theirs:
        print(f"  Postfix: {theirs[0]:8.1f} msg/s  peak RSS {theirs[1] / 1024:6.1f} MB  "
              f"{theirs[2]:4d} connections  {theirs[3]:6d} log lines  (qmgr + smtp)")
        print(f"  ratio  : {mine[0] / theirs[0]:8.2f}x messages/s, memory "
              f"{mine[1] / max(theirs[1], 1):.3f} of Postfix's")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
