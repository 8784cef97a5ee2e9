#!/usr/bin/env python3
"""tolvane beside Postfix (SMTP intake) and Dovecot (POP3) on this machine, in one run, with
the same load tools, plus the disk's own rate for flushed files.

    bench/side_by_side.py BUILD_DIR [--messages 2000] [--rounds 3] [--retr-messages 40]
                          [--maildrop 30000] [--logging both|on|off]

BUILD_DIR holds bin/tolvane and bench/disk_rate (bench/side_by_side.sh builds them and installs the
peers). Every server runs privately on a temporary folder with loopback ports:

- SMTP intake: Postfix's smtp-source sends N messages of 10 KB, one message per connection,
  from 4 and then 16 sessions at once, to one local recipient. Both servers flush each
  message to disk before they answer 250 (Postfix its queue file, tolvane the mailbox copy).
  tolvane runs with SMTPSERVERS 16, so no session is turned away. Rounds alternate
  tolvane / Postfix; the figure is the median, the ratio the median of the pairs' ratios.
- POP3 RETR: 1 and 4 clients (one process each, a plain socket client) each fetch
  --retr-messages messages of 1 MB from a mailbox of their own (no DELE).
- POP3 login and STAT on a maildrop of 10,000 and --maildrop messages (the second login of
  each, so Dovecot's index exists): seconds from connect to the STAT reply.
- Memory: proportional set size (PSS) of all of a server's processes, idle and at the peak
  of the 16-session SMTP round.
- The disk: disk_rate creates, writes, flushes and renames 10 KB files and flushes the
  folder, on 1, 4 and 16 threads.

Logging: with --logging on every server logs as in production. tolvane sends its datagrams
at info (SYSLOGLEVEL 6, as the packaged config.txt) to an rsyslogd on a loopback port that
writes them to a file; Postfix and Dovecot write their logs to files of their own. With
--logging off, tolvane sends nothing (SYSLOGLEVEL 0) and the peers log to /dev/null. The
default, both, runs every figure in each mode and prints both tables.

Loopback only; every wait is bounded. Needs root (the peers' private instances).
"""
import argparse
import datetime
import multiprocessing
import os
import pathlib
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
PEERS = HERE / "peers"
PASSWORD = "bench-pw"
DOMAIN = "bench.test"
MAIL_UID = 65534  # nobody: owner of the peers' maildirs
MAIL_GID = 65534


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise RuntimeError(f"timed out waiting for {what}")


def fill_template(name, target, values):
    text = (PEERS / name).read_text()
    for key, value in values.items():
        text = text.replace(f"@{key}@", str(value))
    pathlib.Path(target).write_text(text)


# ---------------------------------------------------------------- memory

def children_of(pid):
    """pid and every process below it."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                parents.setdefault(int(fields[1]), []).append(int(entry))
            except OSError:
                pass
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(parents.get(p, []))
    return found


def pss_kb(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


class PeakPss:
    """Samples the PSS of a process tree every 0.2 s in the background; .peak in kB."""

    def __init__(self, pid):
        self.pid, self.peak, self._stop = pid, 0, threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, pss_kb(children_of(self.pid)))
            self._stop.wait(0.2)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.peak


# ---------------------------------------------------------------- messages

def message_text(index, size, eol):
    head = (f"From: load@{DOMAIN}{eol}To: bench0@{DOMAIN}{eol}Subject: load {index}{eol}"
            f"Message-ID: <load-{index}@{DOMAIN}>{eol}{eol}")
    line = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-load-message."[:76]
    lines = []
    length = len(head)
    while length + 76 + len(eol) <= size:
        lines.append(line)
        length += 76 + len(eol)
    return (head + eol.join(lines) + eol).encode()


def tolvane_name(k):
    """A message file name as tolvane makes them (arrival order = k)."""
    when = datetime.datetime(2026, 1, 1) + datetime.timedelta(milliseconds=k)
    return f"00000001-{when:%Y%m%d-%H%M%S}-{when.microsecond // 1000:03d}.txt"


def fill_tolvane_mailbox(folder, count, body):
    folder.mkdir(parents=True, exist_ok=True)
    for k in range(count):
        (folder / tolvane_name(k)).write_bytes(body)


def fill_maildir(folder, count, body):
    for sub in ("new", "cur", "tmp"):
        (folder / sub).mkdir(parents=True, exist_ok=True)
    for k in range(count):
        (folder / "cur" / f"{1700000000 + k}.M{k}P1.bench:2,S").write_bytes(body)
    subprocess.run(["chown", "-R", f"{MAIL_UID}:{MAIL_GID}", str(folder)], check=True)


# ---------------------------------------------------------------- servers

class Rsyslog:
    """An rsyslogd taking datagrams on a loopback port and writing every line to a file."""

    def __init__(self, work):
        self.folder = work / "rsyslog"
        (self.folder / "work").mkdir(parents=True)
        self.file = self.folder / "maillog"
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        conf = self.folder / "rsyslog.conf"
        conf.write_text(f"""
global(workDirectory="{self.folder / 'work'}")
module(load="imudp")
input(type="imudp" address="127.0.0.1" port="{self.port}")
*.* action(type="omfile" file="{self.file}")
""")
        self.proc = subprocess.Popen(["rsyslogd", "-n", "-f", str(conf), "-i",
                                      str(self.folder / "rsyslog.pid")],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            def ready():
                probe.sendto(b"<14>Dec  1 00:00:00 host probe: ready", ("127.0.0.1", self.port))
                return self.file.exists() and b"probe: ready" in self.file.read_bytes()
            wait_until(ready, 30, "rsyslogd to take datagrams")

    def lines(self):
        return self.file.read_bytes().count(b"\n") if self.file.exists() else 0

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Tolvane:
    name = "tolvane"

    def __init__(self, work, build, users, syslog=None):
        self.root = work / "tolvane-root"
        self.home = self.root / "tolvane"
        for sub in ("local", "tmp", "queue/index", "popauth"):
            (self.home / sub).mkdir(parents=True, exist_ok=True)
        self.smtp_port, self.pop3_port = free_port(), free_port()
        if syslog is not None:  # as in production: info and more severe, to a receiver
            syslog_port, level = syslog.port, 6
        else:  # nothing is sent, and nothing listens there
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind(("127.0.0.1", 0))
                syslog_port = s.getsockname()[1]
            level = 0
        config = {"SMTPPORT": self.smtp_port, "POP3PORT": self.pop3_port,
                  "SYSLOGPORT": syslog_port, "SYSLOGLEVEL": level, "ME": DOMAIN,
                  "SMTPSERVERS": 16,
                  "POP3SERVERS": 8, "MAXMAILSIZE": 4096000, "CLEANUPTIMER": 0,
                  "MAXCLIENTCONNECTIONS": 0}
        (self.home / "config.txt").write_text("".join(f"{k} {v}\n" for k, v in config.items()))
        (self.home / "passwd.txt").write_text("".join(f"{u} {PASSWORD}\n" for u in users))
        for u in users:
            (self.home / "local" / u).mkdir(exist_ok=True)
        # A folder of its own, so it starts neither the viewer nor the delivery program.
        program = work / "tolvane-bin" / "tolvane"
        program.parent.mkdir()
        shutil.copy2(build / "bin" / "tolvane", program)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.proc = subprocess.Popen([str(program), "--root", str(self.root)], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        if not (wait_port(self.smtp_port) and wait_port(self.pop3_port)):
            raise RuntimeError("tolvane did not start")
        self.pid = self.proc.pid

    def mailbox(self, user):
        return self.home / "local" / user

    def stored(self, user):
        return sum(1 for f in self.mailbox(user).iterdir() if f.suffix == ".txt")

    def clear(self, user):
        for f in self.mailbox(user).iterdir():
            f.unlink()

    def fill(self, user, count, body_crlf, body_lf):
        fill_tolvane_mailbox(self.mailbox(user), count, body_crlf)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Postfix:
    name = "postfix"

    def __init__(self, work, logging):
        self.root = work / "postfix"
        for sub in ("etc", "queue", "data", "mail"):
            (self.root / sub).mkdir(parents=True)
        shutil.chown(self.root / "data", "postfix")
        subprocess.run(["chown", f"{MAIL_UID}:{MAIL_GID}", str(self.root / "mail")], check=True)
        self.smtp_port = free_port()
        fill_template("postfix-main.cf.in", self.root / "etc" / "main.cf",
                      {"ROOT": self.root, "UID": MAIL_UID, "GID": MAIL_GID,
                       "MAILLOG": self.root / "maillog" if logging else "/dev/null"})
        fill_template("postfix-master.cf.in", self.root / "etc" / "master.cf",
                      {"LISTEN": f"127.0.0.1:{self.smtp_port}"})
        subprocess.run(["postfix", "-c", str(self.root / "etc"), "start"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_port(self.smtp_port):
            raise RuntimeError("postfix did not start")
        pid_file = self.root / "queue" / "pid" / "master.pid"
        wait_until(pid_file.exists, 10, "postfix master.pid")
        self.pid = int(pid_file.read_text().split()[0])

    def mailbox(self, user):
        return self.root / "mail" / user / "new"

    def stored(self, user):
        folder = self.mailbox(user)
        return sum(1 for _ in folder.iterdir()) if folder.is_dir() else 0

    def clear(self, user):
        if self.mailbox(user).is_dir():
            for f in self.mailbox(user).iterdir():
                f.unlink()

    def stop(self):
        subprocess.run(["postfix", "-c", str(self.root / "etc"), "stop"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Dovecot:
    name = "dovecot"

    def __init__(self, work, logging):
        self.root = work / "dovecot"
        for sub in ("run", "state", "mail"):
            (self.root / sub).mkdir(parents=True)
        self.pop3_port = free_port()
        self.conf = self.root / "dovecot.conf"
        fill_template("dovecot.conf.in", self.conf,
                      {"ROOT": self.root, "UID": MAIL_UID, "GID": MAIL_GID,
                       "PORT": self.pop3_port, "PASSWORD": PASSWORD,
                       "LOG": self.root / "dovecot.log" if logging else "/dev/null"})
        subprocess.run(["dovecot", "-c", str(self.conf)], check=True)
        if not wait_port(self.pop3_port):
            raise RuntimeError("dovecot did not start")
        pid_file = self.root / "run" / "master.pid"
        wait_until(lambda: pid_file.exists() and pid_file.read_text().strip(), 20,
                   "dovecot master.pid")
        self.pid = int(pid_file.read_text().split()[0])

    def fill(self, user, count, body_crlf, body_lf):
        fill_maildir(self.root / "mail" / user, count, body_lf)

    def stop(self):
        subprocess.run(["doveadm", "-c", str(self.conf), "stop"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# ---------------------------------------------------------------- loads

def smtp_round(server, messages, sessions, idle_tree_pid=None):
    """smtp-source against `server`; returns (messages/s, peak PSS kB or None)."""
    user = "bench0"
    server.clear(user)
    sampler = PeakPss(idle_tree_pid) if idle_tree_pid else None
    started = time.perf_counter()
    subprocess.run(["smtp-source", "-s", str(sessions), "-m", str(messages), "-l", "10240",
                    "-f", f"load@{DOMAIN}", "-t", f"{user}@{DOMAIN}",
                    f"127.0.0.1:{server.smtp_port}"],
                   check=True, stdout=subprocess.DEVNULL, timeout=600)
    seconds = time.perf_counter() - started
    peak = sampler.stop() if sampler else None
    # Every accepted message must land (Postfix delivers after its 250, so wait for it).
    wait_until(lambda: server.stored(user) >= messages, 300, f"{server.name}: {messages} stored")
    return messages / seconds, peak


def pop3_command(sock, reader, line):
    sock.sendall(line + b"\r\n")
    reply = reader.readline()
    if not reply.startswith(b"+OK"):
        raise RuntimeError(f"{line!r}: {reply!r}")
    return reply


class MailboxLocked(RuntimeError):
    """The previous session of the user has not released its mailbox yet."""


def pop3_login(port, user):
    """Logs in; a mailbox still locked by the previous session (its tidy-up after QUIT may
    trail the reply) is tried again for up to 10 s."""
    deadline = time.monotonic() + 10
    while True:
        try:
            return pop3_try_login(port, user)
        except MailboxLocked:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)


def pop3_try_login(port, user):
    sock = socket.create_connection(("127.0.0.1", port), timeout=120)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    reader = sock.makefile("rb", buffering=1 << 20)
    if not reader.readline().startswith(b"+OK"):
        raise RuntimeError("no greeting")
    pop3_command(sock, reader, b"USER " + user.encode())
    sock.sendall(b"PASS " + PASSWORD.encode() + b"\r\n")
    reply = reader.readline()
    if not reply.startswith(b"+OK"):
        sock.close()
        if b"locked" in reply.lower():
            raise MailboxLocked(reply)
        raise RuntimeError(f"PASS: {reply!r}")
    return sock, reader


def pop3_retr_client(args):
    """One client: RETR 1..count; returns the bytes received."""
    port, user, count = args
    sock, reader = pop3_login(port, user)
    total = 0
    for k in range(1, count + 1):
        pop3_command(sock, reader, f"RETR {k}".encode())
        while True:
            chunk = reader.readline()
            if not chunk:
                raise RuntimeError("connection closed during RETR")
            if chunk == b".\r\n":
                break
            total += len(chunk)
    sock.sendall(b"QUIT\r\n")
    reader.readline()
    sock.close()
    return total


def pop3_retr_round(port, users, count, pool):
    started = time.perf_counter()
    total = sum(pool.map(pop3_retr_client, [(port, u, count) for u in users]))
    return total / 1e6 / (time.perf_counter() - started)


def pop3_login_stat_seconds(port, user):
    while True:
        started = time.perf_counter()
        try:
            sock, reader = pop3_try_login(port, user)
            break
        except MailboxLocked:
            time.sleep(0.02)
    pop3_command(sock, reader, b"STAT")
    seconds = time.perf_counter() - started
    sock.sendall(b"QUIT\r\n")
    reader.readline()
    sock.close()
    return seconds


def disk_rates(build, work):
    folder = work / "disk"
    folder.mkdir()
    rates = {}
    for threads in (1, 4, 16):
        out = subprocess.run([str(build / "bench" / "disk_rate"), str(folder), "--threads",
                              str(threads), "--files", str(500 * threads)],
                             check=True, capture_output=True, text=True).stdout
        rates[threads] = float(out.split()[-2])
    return rates


# ---------------------------------------------------------------- report

def median_pairs(a_values, b_values):
    return statistics.median(a / b for a, b in zip(a_values, b_values))


def row(figure, mine, theirs, peer, unit, higher_is_better=True):
    ratio = (mine / theirs) if higher_is_better else (theirs / mine)
    print(f"{figure:<34} {mine:>10.3f} {theirs:>10.3f} {unit:<8} {peer:<8} {ratio:>6.2f}x")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--messages", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--retr-messages", type=int, default=40)
    parser.add_argument("--maildrop", type=int, default=30000)
    parser.add_argument("--logging", choices=("both", "on", "off"), default="both")
    args = parser.parse_args()
    build = args.build.resolve()
    if os.geteuid() != 0:
        sys.exit("side_by_side.py needs root (private Postfix and Dovecot instances)")
    if args.logging != "off" and shutil.which("rsyslogd") is None:
        sys.exit("side_by_side.py --logging on needs rsyslogd (Debian package rsyslog)")
    for logging in ((True, False) if args.logging == "both" else (args.logging == "on",)):
        run(args, build, logging)


def run(args, build, logging):
    work = pathlib.Path(tempfile.mkdtemp(prefix="brevlin-side-", dir="/var/tmp"))
    os.chmod(work, 0o755)
    retr_users = [f"retr{k}" for k in range(4)]
    big_users = ["big10k", "bigmax"]
    servers = []
    syslog = None
    try:
        if logging:
            syslog = Rsyslog(work)
        tolvane = Tolvane(work, build, ["bench0"] + retr_users + big_users, syslog)
        servers.append(tolvane)
        postfix = Postfix(work, logging)
        servers.append(postfix)
        dovecot = Dovecot(work, logging)
        servers.append(dovecot)
        time.sleep(2)
        idle = {s.name: pss_kb(children_of(s.pid)) for s in servers}

        print(f"# logging {'on: tolvane at info to rsyslogd, peers to files' if logging else 'off'}")
        print(f"# {datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC, {os.cpu_count()} cores, "
              f"load {open('/proc/loadavg').read().split()[0]}, work folder on "
              f"{subprocess.run(['df', '--output=source', str(work)], capture_output=True, text=True).stdout.split()[-1]}",
              flush=True)

        smtp = {}
        peaks = {"tolvane": 0, "postfix": 0}
        lines_before = syslog.lines() if syslog else 0
        for sessions in (4, 16):
            mine, theirs = [], []
            for _ in range(args.rounds):
                rate, peak = smtp_round(tolvane, args.messages, sessions,
                                        tolvane.pid if sessions == 16 else None)
                mine.append(rate)
                if peak:
                    peaks["tolvane"] = max(peaks["tolvane"], peak)
                rate, peak = smtp_round(postfix, args.messages, sessions,
                                        postfix.pid if sessions == 16 else None)
                theirs.append(rate)
                if peak:
                    peaks["postfix"] = max(peaks["postfix"], peak)
            smtp[sessions] = (statistics.median(mine), statistics.median(theirs),
                              median_pairs(mine, theirs))
            print(f"smtp {sessions} sessions: tolvane {mine}, postfix {theirs}", flush=True)
        if syslog:
            time.sleep(1)
            sent = syslog.lines() - lines_before
            print(f"tolvane's log lines filed by rsyslogd: {sent / (2 * args.rounds * args.messages):.1f}"
                  " per message", flush=True)

        disk = disk_rates(build, work)

        body_crlf = message_text(0, 1_000_000, "\r\n")
        body_lf = message_text(0, 1_000_000, "\n")
        small_crlf = message_text(0, 300, "\r\n")
        small_lf = message_text(0, 300, "\n")
        for server in (tolvane, dovecot):
            for u in retr_users:
                server.fill(u, args.retr_messages, body_crlf, body_lf)
            server.fill("big10k", 10000, small_crlf, small_lf)
            server.fill("bigmax", args.maildrop, small_crlf, small_lf)

        retr = {}
        with multiprocessing.Pool(4) as pool:
            for clients in (1, 4):
                mine, theirs = [], []
                for _ in range(args.rounds):
                    mine.append(pop3_retr_round(tolvane.pop3_port, retr_users[:clients],
                                                args.retr_messages, pool))
                    theirs.append(pop3_retr_round(dovecot.pop3_port, retr_users[:clients],
                                                  args.retr_messages, pool))
                retr[clients] = (statistics.median(mine), statistics.median(theirs),
                                 median_pairs(mine, theirs))
                print(f"pop3 retr {clients} clients: tolvane {mine}, dovecot {theirs}",
                      flush=True)

        logins = {}
        for user in big_users:
            times = {}
            for server in (tolvane, dovecot):
                pop3_login_stat_seconds(server.pop3_port, user)  # Dovecot builds its index
                times[server.name] = statistics.median(
                    pop3_login_stat_seconds(server.pop3_port, user) for _ in range(3))
            logins[user] = times

        print()
        print(f"{'figure':<34} {'tolvane':>10} {'peer':>10} {'unit':<8} {'peer':<8} {'ratio':>7}")
        for sessions in (4, 16):
            m, t, r = smtp[sessions]
            print(f"{f'SMTP 10 KB, {sessions} sessions':<34} {m:>10.0f} {t:>10.0f} "
                  f"{'msg/s':<8} {'postfix':<8} {r:>6.2f}x")
        for clients in (1, 4):
            m, t, r = retr[clients]
            print(f"{f'POP3 RETR 1 MB, {clients} client(s)':<34} {m:>10.1f} {t:>10.1f} "
                  f"{'MB/s':<8} {'dovecot':<8} {r:>6.2f}x")
        for user, count in (("big10k", 10000), ("bigmax", args.maildrop)):
            row(f"POP3 login+STAT, {count} msgs", logins[user]["tolvane"],
                logins[user]["dovecot"], "dovecot", "s", higher_is_better=False)
        print(f"{'PSS idle':<34} {idle['tolvane'] / 1024:>10.1f} "
              f"{idle['postfix'] / 1024:>10.1f} {'MB':<8} {'postfix':<8}")
        print(f"{'':<34} {'':>10} {idle['dovecot'] / 1024:>10.1f} {'MB':<8} {'dovecot':<8}")
        print(f"{'PSS peak, SMTP 16 sessions':<34} {peaks['tolvane'] / 1024:>10.1f} "
              f"{peaks['postfix'] / 1024:>10.1f} {'MB':<8} {'postfix':<8} "
              f"{peaks['postfix'] / max(1, peaks['tolvane']):>6.2f}x")
        for threads, rate in disk.items():
            print(f"{f'disk: flushed 10 KB files, {threads} thr':<34} {rate:>10.0f} "
                  f"{'':>10} {'files/s':<8}")
        for sessions in (4, 16):
            share = smtp[sessions][0] / disk[min(sessions, 16)]
            print(f"{f'tolvane / disk rate, {sessions} sessions':<34} {share:>10.2f}")
    finally:
        for server in servers:
            server.stop()
        if syslog:
            syslog.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
