"""tarnic as an operator's tool: --trace and --summary over hand-written log files in the
line form tolvane and rundle write (tests/viewer/data), the level setting without a window,
and the viewer that tolvane starts ending with it."""
import calendar
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import time

import pytest

from brevlin import PROGRAM_DIR, Server, free_port, wait_until
from test_viewer import TARNIC, Viewer, logger, running_programs

DATA = pathlib.Path(__file__).resolve().parents[1] / "viewer" / "data"
DAY_LOG = DATA / "maillog.txt"    # the viewer's own log file of Dec 16 (and one line of Dec 15)
SYSLOG = DATA / "mail.log"        # a syslog file of Dec 17: no priority, no label


def run(*args):
    return subprocess.run([str(TARNIC), *map(str, args)], capture_output=True, text=True,
                          timeout=60)


def marks(text):
    """The sender letter and #SEQ of each printed line ("M6", "R1"), in order."""
    return [m.group(1)[0] + m.group(2)
            for m in re.finditer(r" (MAILD|RUNDLE)\[\d+\]: #(\d+) ", text)]


@pytest.mark.parametrize("wanted, files, code, want", [
    # A message: its conversation (with a refused RCPT and a debug line), delivery attempts.
    ("1a2b3c4d-20261216-005516-123", [DAY_LOG], 0,
     ["M3", "M4", "M5", "M6", "M7", "M8", "M9", "M10", "R1", "R1", "R2"]),
    # A bounce leads back to the bounced message and its conversation.
    ("3c4d5e6f-20261216-010209-005", [DAY_LOG], 0,
     ["M11", "M12", "M13", "M14", "M15", "M16", "R1", "R2", "R3", "R4"]),
    ("S00C00003", [DAY_LOG], 0, ["M21"]),
    ("P0000BEEF", [DAY_LOG], 0, ["M17", "M18", "M19"]),
    # An address over two files, the second in rsyslog's form, in the order given.
    ("<bob@local.test>", [DAY_LOG, SYSLOG], 0,
     ["M3", "M4", "M5", "M6", "M7", "M8", "M9", "M10", "R1", "R1", "R2", "M2", "M3", "M4", "M5"]),
    ("nobody@nowhere.test", [DAY_LOG], 1, []),
])
def test_trace(wanted, files, code, want):
    result = run("--trace", wanted, *files)
    assert result.returncode == code, result.stderr
    assert marks(result.stdout) == want
    if code == 1:
        assert f"no lines for {wanted}" in result.stderr
    # Lines are printed as they stand in the file.
    for line in result.stdout.splitlines():
        assert line + "\n" in DAY_LOG.read_text() + SYSLOG.read_text()


def test_trace_reads_crlf_files(tmp_path):
    crlf = tmp_path / "maillog.txt"
    crlf.write_bytes(DAY_LOG.read_bytes().replace(b"\n", b"\r\n"))
    result = run("--trace", "S00C00002", crlf)
    assert result.returncode == 0
    assert result.stdout == ("INF:<22>Dec 16 01:10:03 mx MAILD[100]: #20 S00C00002: reject "
                             "stage=MAIL from=<spam@bad.example> client=bad.example[192.0.2.66] "
                             "status=rejected (554 5.7.1 Sender refused)\n")


def ids_and_texts(text):
    """The "ID: rest" part of each printed line, the same in every line form."""
    return [re.search(r"(?:S|P)[0-9A-F]{8}: .*|[0-9a-f]{8}-\d{8}-\d{6}-\d{3}: .*", line).group(0)
            for line in text.splitlines()]


def journal_lines(log, form):
    """The lines of the viewer's log `log` as journalctl prints tolvane's standard-error
    copy of them ("iso": -o short-iso, "short": -o short, "json": -o json) or the tagged
    lines of a syslog socket ("tagged", -o short-iso)."""
    months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
    out = ["-- Journal begins at Tue 2026-12-15 08:00:00 CET. --"]
    for line in log.read_text().splitlines():
        m = re.match(r"(?:[A-Z]{3}:)?<(\d+)>(\w{3}) +(\d+) (\S+) (\S+) (\w+)\[(\d+)\]: #\d+ (.*)",
                     line)
        if not m:
            continue
        pri, month, day, clock, host, tag, pid, text = m.groups()
        date = "2026-%02d-%02d" % (months.index(month) + 1, int(day))
        level = ["emergency", "alert", "critical", "error", "warning", "notice", "info",
                 "debug"][int(pri) % 8]
        program = "rundle" if tag == "RUNDLE" else "tolvane"
        copy = f"{date} {clock} {program}[{pid}]: {level}: {tag}: {text}"
        if form == "iso":
            out.append(f"{date}T{clock}+0100 {host} {program}[{pid}]: {copy}")
        elif form == "json":
            seconds = calendar.timegm(time.strptime(f"{date} {clock}", "%Y-%m-%d %H:%M:%S"))
            out.append(json.dumps({"__REALTIME_TIMESTAMP": str(seconds * 1000000),
                                   "_HOSTNAME": host, "SYSLOG_IDENTIFIER": program,
                                   "_PID": pid, "MESSAGE": copy}))
        elif form == "short":
            out.append(f"{month} {int(day):2d} {clock} {host} {program}[{pid}]: {copy}")
        else:
            out.append(f"{date}T{clock}+01:00 {host} {tag}[{pid}]: {text}")
    return "\n".join(out) + "\n"


@pytest.mark.parametrize("form", ["iso", "short", "json", "tagged"])
@pytest.mark.parametrize("wanted", ["1a2b3c4d-20261216-005516-123",
                                    "3c4d5e6f-20261216-010209-005", "<bob@local.test>"])
def test_trace_reads_journal_output(tmp_path, form, wanted):
    # The same trace as over the viewer's own log; also from standard input, which is read
    # more than once for the links of a bounce.
    journal = tmp_path / "journal.txt"
    journal.write_text(journal_lines(DAY_LOG, form))
    want = ids_and_texts(run("--trace", wanted, DAY_LOG).stdout)
    assert want
    result = run("--trace", wanted, journal)
    assert result.returncode == 0, result.stderr
    printed = result.stdout
    if form == "json":  # each printed line is the entry as it stands
        printed = "".join(json.loads(line)["MESSAGE"] + "\n" for line in printed.splitlines())
    assert ids_and_texts(printed) == want
    piped = subprocess.run([str(TARNIC), "--trace", wanted, "-"], input=journal.read_text(),
                           capture_output=True, text=True, timeout=60)
    assert piped.returncode == 0, piped.stderr
    assert piped.stdout == result.stdout


def test_trace_over_rotated_files(tmp_path):
    # A day's log split over three generations, the oldest with a name that begins with
    # "-": the links between them (a conversation, a bounce) are followed across the files.
    lines = DAY_LOG.read_text().splitlines(keepends=True)
    parts = [("-arn.txt", lines[:8]), ("tarn.txt.1", lines[8:19]), ("tarn.txt", lines[19:])]
    for name, part in parts:
        (tmp_path / name).write_text("".join(part))
    files = [tmp_path / name for name, _ in parts]
    for wanted in ["3c4d5e6f-20261216-010209-005", "1a2b3c4d-20261216-005516-123"]:
        whole = run("--trace", wanted, DAY_LOG)
        result = run("--trace", wanted, "--", *files)
        assert result.returncode == 0, result.stderr
        assert result.stdout == whole.stdout
        # Without a temporary file for the lines, one more reading prints them.
        untemp = subprocess.run([str(TARNIC), "--trace", wanted, "--", *map(str, files)],
                                env={**os.environ, "TMPDIR": str(tmp_path / "missing")},
                                capture_output=True, text=True, timeout=60)
        assert (untemp.returncode, untemp.stdout) == (0, whole.stdout), untemp.stderr
    # Relative names too, and without "--" such a name is refused with a hint.
    relative = subprocess.run([str(TARNIC), "--summary", "--", "-arn.txt", "tarn.txt"],
                              cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert relative.returncode == 0, relative.stderr
    refused = run("--trace", "S00C00002", files[0].name)
    assert refused.returncode == 2
    assert 'unknown option: -arn.txt (a file whose name begins with "-" goes after "--")' \
        in refused.stderr


def test_long_lines_and_values_are_cut(tmp_path):
    # A line far longer than a read block is printed cut, with its length, and the lines
    # after it are still found; the summary cuts a long value it prints.
    huge = "x" * 300_000
    long_sender = "a" * 300 + "@example.net"
    log = tmp_path / "maillog.txt"
    log.write_text(
        "Dec 16 00:55:10 mx RSMTP[7]: #1 S00A3F21C: connect client=a[192.0.2.1]:2 port=25\n"
        f"Dec 16 00:55:11 mx RSMTP[7]: #2 S00A3F21C: note {huge}\n"
        "Dec 16 00:55:12 mx RSMTP[7]: #3 1a2b3c4d-20261216-005516-123: accepted conn=S00A3F21C "
        f"client=a[192.0.2.1] from=<{long_sender}> size=1 nrcpt=1 msgid=\n"
        "Dec 16 00:55:13 mx RSMTP[7]: #4 S00A3F21C: disconnect client=a[192.0.2.1] messages=1\n")
    result = run("--trace", "1a2b3c4d-20261216-005516-123", log)
    assert result.returncode == 0, result.stderr
    printed = result.stdout.splitlines()
    assert [line.split(" #")[1].split()[0] for line in printed] == ["1", "2", "3", "4"]
    head = "Dec 16 00:55:11 mx RSMTP[7]: #2 S00A3F21C: note "
    assert printed[1] == (head + huge)[:4096] + \
        f" [cut: 4096 of {len(head) + len(huge)} bytes shown]"
    summary = run("--summary", log)
    assert section(summary.stdout, "Top senders") == ["1 " + long_sender[:200] + "..."]


def section(text, title):
    """The lines of one section of the summary, without its title."""
    lines = text.split("\n")
    start = lines.index(title) + 1
    end = lines.index("", start) if "" in lines[start:] else len(lines)
    return [" ".join(line.split()) for line in lines[start:end]]


@pytest.mark.parametrize("day, counts, rejected, logins, senders", [
    ("2026-12-16",
     {"received": 2, "delivered": 2, "sent": 1, "deferred": 1, "bounced": 1, "failed": 0,
      "rejected": 3},
     ["2 554 5.7.1 Sender refused",
      "1 550 5.1.1 <nobody@local.test>: Recipient address rejected"],
     ["3 unknown[198.51.100.7]"],
     ["1 alice@example.net", "1 dave@local.test"]),
    ("2026-12-17",
     {"received": 1, "delivered": 0, "sent": 0, "deferred": 0, "bounced": 0, "failed": 1,
      "rejected": 0},
     ["none"], ["none"], ["1 alice@example.net"]),
    (None,
     {"received": 3, "delivered": 2, "sent": 1, "deferred": 1, "bounced": 1, "failed": 1,
      "rejected": 3},
     ["2 554 5.7.1 Sender refused",
      "1 550 5.1.1 <nobody@local.test>: Recipient address rejected"],
     ["3 unknown[198.51.100.7]"],
     ["2 alice@example.net", "1 dave@local.test"]),
    ("2026-01-01", {name: 0 for name in ("received", "delivered", "sent", "deferred", "bounced",
                                         "failed", "rejected")},
     ["none"], ["none"], ["none"]),
])
def test_summary(day, counts, rejected, logins, senders):
    args = ["--summary"] + (["--day", day] if day else []) + [DAY_LOG, SYSLOG]
    result = run(*args)
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert out.startswith(f"tarnic summary for {day or 'every day'} (")
    assert section(out, "Messages") == [f"{name} {count}" for name, count in counts.items()]
    assert section(out, "Rejected by reason") == rejected
    assert section(out, "Login failures by client") == logins
    assert section(out, "Top senders") == senders


@pytest.mark.parametrize("args, message", [
    (["--summary", "--day", "16.12.2026", DAY_LOG], "--day needs a date as YYYY-MM-DD"),
    (["--summary", "/nonexistent/mail.log"], "cannot read /nonexistent/mail.log"),
    (["--trace", "S00C00002", "/nonexistent/mail.log"], "cannot read /nonexistent/mail.log"),
    (["--trace", "S00C00002"], "no log file given"),
    (["--trace"], "--trace needs"),
    (["--parent", "abc"], "--parent needs a process id"),
    (["--day", "2026-12-16", "--trace", "x", DAY_LOG], "--day belongs to --summary"),
])
def test_command_errors(args, message):
    result = run(*args)
    assert result.returncode == 2
    assert message in result.stderr


def test_headless_viewer_honours_the_level_setting(tmp_path):
    v = Viewer(tmp_path / "viewer", {"level": "debug"})
    try:
        logger(v.port, "mail.debug", "a debug line")
        v.wait_log(b"DBG:<23>")
        assert b"itest: a debug line\r\n" in v.log()
    finally:
        assert v.stop() == 0


@pytest.mark.parametrize("stop_signal", [signal.SIGTERM, signal.SIGKILL])
def test_viewer_ends_with_the_server_that_started_it(tmp_path, stop_signal):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    shutil.copy2(PROGRAM_DIR / "tolvane", bin_dir / "tolvane")
    shutil.copy2(TARNIC, bin_dir / "tarnic")
    port = free_port(kind=socket.SOCK_DGRAM)
    (bin_dir / "tarnicconf.txt").write_bytes(f"port {port}\r\n".encode())
    srv = Server(tmp_path / "device", program=bin_dir / "tolvane")
    try:
        viewers = wait_until(lambda: running_programs(bin_dir / "tarnic"), what="tarnic started")
        cmdline = pathlib.Path(f"/proc/{viewers[0]}/cmdline").read_bytes().split(b"\0")
        assert cmdline[1] == f"--parent={srv.proc.pid}".encode()
        srv.proc.send_signal(stop_signal)
        srv.proc.wait(timeout=40)
        wait_until(lambda: not running_programs(bin_dir / "tarnic"), timeout=30,
                   what="tarnic ended")
    finally:
        srv.close()
        for pid in running_programs(bin_dir / "tarnic"):
            subprocess.run(["kill", str(pid)], check=False)
