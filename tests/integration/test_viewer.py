"""tarnic without a window: real senders (util-linux logger and a running tolvane) reach the
viewer, which logs each accepted line as its label and the datagram with CR LF."""
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import threading
import time

import pytest

from brevlin import PROGRAM_DIR, Server, free_port, poll, wait_until

TARNIC = PROGRAM_DIR / "tarnic"


def headless_env():
    env = dict(os.environ)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
        env.pop(name, None)
    return env


def read_bytes(path):
    try:
        return pathlib.Path(path).read_bytes()
    except FileNotFoundError:
        return b""


class Viewer:
    """A tarnic with its settings file in `folder`: headless (and waited for until it
    listens), or with the display the environment gives."""

    def __init__(self, folder, settings=None, program=TARNIC, console=True, use_config=True,
                 headless=True):
        self.folder = pathlib.Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.port = free_port(kind=socket.SOCK_DGRAM)
        values = {"port": str(self.port)}
        values.update(settings or {})
        with open(self.folder / "tarnicconf.txt", "wb") as f:
            for key, value in values.items():
                f.write(f"{key} {value}\r\n".encode("latin-1"))
        args = [str(program)]
        if console:
            args.append("--console")
        if use_config:
            args += ["--config", str(self.folder / "tarnicconf.txt")]
        self.out_path = self.folder / "stdout.txt"
        self.out = open(self.out_path, "wb")
        env = headless_env() if headless else dict(os.environ)
        self.proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=subprocess.STDOUT)
        if headless and console:
            wait_until(lambda: f"Listen at {self.port}\n" in self.stdout(), what="Listen at")

    def stdout(self):
        return read_bytes(self.out_path).decode("latin-1")

    def log(self, name="maillog.txt"):
        return read_bytes(self.folder / name)

    def wait_log(self, part, timeout=20.0):
        return wait_until(lambda: part in self.log(), timeout, f"{part!r} in the log file")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=20)
        self.out.close()
        return code


def logger(port, priority, message):
    subprocess.run(["logger", "-n", "127.0.0.1", "-P", str(port), "-d", "--rfc3164",
                    "-p", priority, "-t", "itest", message], check=True, timeout=20)


@pytest.fixture
def viewer(tmp_path):
    v = Viewer(tmp_path / "viewer")
    yield v
    v.stop()


def test_logger_lines_reach_log_file_and_console(viewer):
    logger(viewer.port, "mail.info", "hello from logger")
    logger(viewer.port, "mail.debug", "debug is above the filter")
    logger(viewer.port, "mail.err", "an error")
    viewer.wait_log(b"an error\r\n")
    log = viewer.log()
    lines = log.split(b"\r\n")
    assert lines[-1] == b""
    assert len(lines) == 3, log
    assert lines[0].startswith(b"INF:<22>") and lines[0].endswith(b" itest: hello from logger")
    assert lines[1].startswith(b"ERR:<19>") and lines[1].endswith(b" itest: an error")
    assert b"debug is above the filter" not in log
    wait_until(lambda: "itest: an error\n" in viewer.stdout(), what="console output")
    out = viewer.stdout()
    assert "INF:<22>" in out and "\r" not in out
    assert viewer.stop() == 0


def test_datagram_with_line_breaks_and_escapes_stays_one_line(viewer):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(b"<22>a\r\nFORGED\x1b[31m\rx\nEMG:<8>made up", ("127.0.0.1", viewer.port))
    viewer.wait_log(b"made up\r\n")
    assert viewer.log() == b"INF:<22>a??FORGED?[31m?x?EMG:<8>made up\r\n"
    wait_until(lambda: "made up\n" in viewer.stdout(), what="console output")
    assert "INF:<22>a??FORGED?[31m?x?EMG:<8>made up\n" in viewer.stdout()
    assert "FORGED\n" not in viewer.stdout() and "\x1b" not in viewer.stdout()


def test_other_sender_is_dropped_unless_allowfrom_is_star(tmp_path):
    only_other = Viewer(tmp_path / "other", {"allowfrom": "10.9.8.7"})
    logger(only_other.port, "mail.info", "not from 10.9.8.7")
    anyone = Viewer(tmp_path / "any", {"allowfrom": "*"})
    logger(anyone.port, "mail.info", "anyone may send")
    anyone.wait_log(b"anyone may send\r\n")
    # The quiet second that flushed the second viewer has passed for the first one too.
    time.sleep(1.5)
    assert only_other.log() == b""
    assert only_other.stop() == 0
    assert anyone.stop() == 0


def test_second_start_with_the_same_settings_exits_at_once(viewer):
    second = subprocess.run([str(TARNIC), "--config", str(viewer.folder / "tarnicconf.txt")],
                            env=headless_env(), stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=20)
    assert second.returncode == 0
    assert viewer.proc.poll() is None


def test_options():
    help_run = subprocess.run([str(TARNIC), "--help"], capture_output=True, timeout=20)
    assert help_run.returncode == 0
    assert b"--console" in help_run.stdout and b"--config" in help_run.stdout
    bad = subprocess.run([str(TARNIC), "--bogus"], capture_output=True, timeout=20)
    assert bad.returncode == 2
    assert b"--bogus" in bad.stderr


def test_settings_beside_the_program_and_relative_log_name(tmp_path):
    # Without --config the settings file and a relative log name are in the program's
    # folder, whatever the current directory is.
    folder = tmp_path / "bin"
    folder.mkdir()
    shutil.copy2(TARNIC, folder / "tarnic")
    (folder / "logs").mkdir()
    v = Viewer(folder, {"logfilename": "logs/server.log", "logsize": "100"},
               program=folder / "tarnic", use_config=False)
    logger(v.port, "mail.notice", "x" * 120)
    wait_until(lambda: read_bytes(folder / "logs" / "server.log.1"), what="rotated log")
    assert read_bytes(folder / "logs" / "server.log.1").startswith(b"NTC:<21>")
    assert not (folder / "logs" / "server.log").exists()
    assert v.stop() == 0


def running_programs(path):
    """Process ids whose executable is `path`."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") == str(path):
                    found.append(int(entry))
            except OSError:
                pass
    return found


def test_tolvane_log_reaches_the_viewer_it_starts(tmp_path):
    # tolvane and tarnic side by side, as installed: the server starts the viewer from its
    # own folder at start-up. A viewer already running there is found by that start, which
    # then ends at once, and it receives the server's datagrams on the configured port.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    shutil.copy2(PROGRAM_DIR / "tolvane", bin_dir / "tolvane")
    shutil.copy2(TARNIC, bin_dir / "tarnic")
    v = Viewer(bin_dir, program=bin_dir / "tarnic", use_config=False)
    srv = Server(tmp_path / "device", config={"SYSLOGPORT": str(v.port)},
                 program=bin_dir / "tolvane")
    try:
        # The server's lines carry its pid and their number (MAILD[PID]: #SEQ).
        banner_line = re.compile(rb"^INF:<22>.* MAILD\[%d\]: #\d+ Brevlin v1\.0\.2$" % srv.proc.pid)
        wait_until(lambda: [line for line in v.log().split(b"\r\n") if banner_line.match(line)],
                   what="the server's banner in the log file")
        banner = [line for line in v.log().split(b"\r\n") if b"Brevlin v1.0.2" in line]
        assert len(banner) == 1, banner
        # The viewer the server started found this one and ended.
        wait_until(lambda: running_programs(bin_dir / "tarnic") == [v.proc.pid],
                   what="only one viewer")
    finally:
        srv.close()
        assert v.stop() == 0


def test_background_viewer_lets_go_of_its_starters_output(tmp_path):
    # Started without --console (as the mail server starts it), the viewer must not hold
    # the pipe its starter reads to the end.
    folder = tmp_path / "quiet"
    folder.mkdir()
    port = free_port(kind=socket.SOCK_DGRAM)
    (folder / "tarnicconf.txt").write_bytes(f"port {port}\r\n".encode())
    proc = subprocess.Popen([str(TARNIC), "--config", str(folder / "tarnicconf.txt")],
                            env=headless_env(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        reader = threading.Thread(target=proc.stdout.read, daemon=True)
        reader.start()
        reader.join(timeout=20)
        assert not reader.is_alive(), "the viewer kept its standard output open"
        assert proc.poll() is None
        # A background viewer says nothing when it listens, and a datagram sent before its
        # bind is lost: the line is sent again until it is logged, each time after a wait
        # longer than the quiet second after which the viewer writes its log file.
        def logged():
            logger(port, "mail.info", "still receiving")
            return poll(lambda: b"still receiving\r\n" in read_bytes(folder / "maillog.txt"),
                        timeout=3.0)

        wait_until(logged, timeout=60, what="logged line")
    finally:
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=20) == 0
        proc.stdout.close()
