"""tarnic with its window (Qt's offscreen platform stands in for a desktop): received lines
reach the log file, and a second start for the same settings leaves the first one running
and ends with 0."""
import os
import signal
import socket
import subprocess

import pytest

from brevlin import free_port
from test_viewer import TARNIC, Viewer, logger, wait_until


def window_available():
    probe = subprocess.run(["ldd", str(TARNIC)], capture_output=True, text=True)
    return "Qt6Widgets" in probe.stdout


pytestmark = pytest.mark.skipif(not window_available(), reason="tarnic built without Qt")


def test_window_viewer_logs_and_stays_single(tmp_path, monkeypatch):
    monkeypatch.setenv("QT_QPA_PLATFORM", "offscreen")
    folder = tmp_path / "viewer"
    folder.mkdir()
    v = Viewer(folder, console=False, headless=False)
    try:
        # The window shows "Listen at"; the log file is the sign that the receiver runs.
        wait_until(lambda: _send_and_check(v), timeout=30, what="logged line")
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        second = subprocess.run([str(TARNIC), "--config", str(folder / "tarnicconf.txt")],
                                env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=30)
        assert second.returncode == 0
        assert v.proc.poll() is None
    finally:
        # SIGTERM closes the window like its close box: a clean stop with status 0.
        v.proc.send_signal(signal.SIGTERM)
        assert v.proc.wait(timeout=30) == 0
        v.out.close()


def _send_and_check(v):
    logger(v.port, "mail.info", "to the window")
    try:
        wait_until(lambda: b"itest: to the window\r\n" in v.log(), timeout=3, what="line")
        return True
    except AssertionError:
        return False


def test_unreachable_display_falls_back_to_running_without_a_window(tmp_path):
    # A DISPLAY whose server is gone makes Qt end the process; the viewer must go on
    # receiving and logging instead of dying with it.
    folder = tmp_path / "viewer"
    folder.mkdir()
    port = free_port(kind=socket.SOCK_DGRAM)
    (folder / "tarnicconf.txt").write_bytes(f"port {port}\r\n".encode())
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    env["DISPLAY"] = ":9731"  # no X server answers here
    out_path = folder / "stdout.txt"
    with open(out_path, "wb") as out:
        proc = subprocess.Popen([str(TARNIC), "--console", "--config",
                                 str(folder / "tarnicconf.txt")],
                                env=env, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT)
        try:
            wait_until(lambda: f"Listen at {port}\n" in out_path.read_text("latin-1")
                       or proc.poll() is not None, timeout=30, what="Listen at")
            assert proc.poll() is None, out_path.read_text("latin-1")
            logger(port, "mail.info", "no window here")
            wait_until(lambda: b"itest: no window here\r\n" in
                       (folder / "maillog.txt").read_bytes(), what="logged line")
        finally:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
            assert proc.wait(timeout=30) == 0
