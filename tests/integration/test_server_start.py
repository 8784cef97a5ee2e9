"""The server's start and stop as a user sees them: an empty root, SIGTERM, the single
instance rule per device root, the banner and start-up lines on the syslog port."""
import re
import socket
import subprocess
import time

import pytest

from brevlin import BUILD_DIR, Server, wait_port

TOLVANE = str(BUILD_DIR / "tolvane")
STAMP = r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d \d\d:\d\d:\d\d"


def test_empty_root_runs_until_sigterm_and_exits_zero_quickly(tmp_path):
    with Server(tmp_path, folders=()) as srv:
        time.sleep(1.0)
        assert srv.proc.poll() is None, "the server ended on its own"
        started = time.monotonic()
        assert srv.stop() == 0
        assert time.monotonic() - started < 2.0 + 1.0  # two seconds, and slack for a busy machine


def test_banner_and_listener_lines_reach_the_syslog_port(tmp_path):
    with Server(tmp_path) as srv:
        banner = srv.wait_log("Brevlin v1.0.2")
        host = socket.gethostname()
        assert re.fullmatch(r"<22>" + STAMP + " " + re.escape(host) + r" MAILD: Brevlin v1\.0\.2",
                            banner), banner
        assert srv.wait_log("SMTP Listen started.").startswith("<22>")
        assert srv.wait_log("POP3 Listen started.").startswith("<22>")
        # No rcpthosts.txt was laid out.
        assert srv.wait_log("load rcpthosts file failed.").startswith("<20>")


def test_second_start_on_the_same_root_exits_zero_without_a_log_line(tmp_path):
    with Server(tmp_path) as srv:
        srv.wait_log("POP3 Listen started.")
        time.sleep(0.5)
        before = len(srv.log_lines())
        second = subprocess.run([TOLVANE, "--root", str(srv.root)], timeout=30,
                                stdin=subprocess.DEVNULL, capture_output=True)
        assert second.returncode == 0
        time.sleep(0.5)
        assert srv.log_lines()[before:] == []
        assert srv.proc.poll() is None


def test_a_server_on_another_root_runs_beside_the_first(tmp_path):
    with Server(tmp_path / "a") as first, Server(tmp_path / "b") as second:
        assert wait_port(first.smtp_port) and wait_port(second.smtp_port)
        assert second.wait_log("Brevlin v1.0.2")


def test_service_with_zero_workers_is_not_started(tmp_path):
    with Server(tmp_path, config={"SMTPSERVERS": "0"}) as srv:
        srv.wait_log("number of SMTP server is 0.")
        srv.wait_log("POP3 Listen started.")
        assert not any("SMTP thread start failed." in l for l in srv.log_lines())
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", srv.smtp_port), timeout=2).close()


@pytest.mark.parametrize("args, code, text", [
    (["--help"], 0, "--root DIR"),
    (["--bogus"], 2, "unknown option"),
    (["--root", "/nonexistent/brevlin-root"], 1, "not a folder"),
])
def test_command_line(args, code, text):
    run = subprocess.run([TOLVANE] + args, capture_output=True, text=True, timeout=30)
    assert run.returncode == code
    assert text in run.stdout + run.stderr


def test_sigterm_with_an_idle_client_stops_every_worker_before_the_listener(tmp_path):
    with Server(tmp_path, config={"SMTPSERVERS": "2", "POP3SERVERS": "2"}) as srv:
        client = socket.create_connection(("127.0.0.1", srv.smtp_port), timeout=10)
        assert client.recv(100).startswith(b"220 ")
        srv.wait_log("AcceptThread:Dialogue in.")
        start = len(srv.log_lines())
        started = time.monotonic()
        assert srv.stop() == 0
        assert time.monotonic() - started < 2.0 + 2.0  # about two seconds; slack for a busy machine
        client.close()
        lines = [l.split(" MAILD: ", 1)[1] for l in srv.log_lines()[start:] if " MAILD: " in l]
        exits = [i for i, l in enumerate(lines) if l == "ListenThread:Exit"]
        assert len(exits) == 2, lines
        # Each listener reports its two slots before it exits.
        first, second = exits
        assert lines[:first].count("Accept thread terminated.") == 2, lines
        assert lines[first:second].count("Accept thread terminated.") == 2, lines
        assert not any("force terminated" in l for l in lines), lines


def test_port_in_use_is_reported_and_the_other_service_runs(tmp_path):
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen(1)
    port = blocker.getsockname()[1]
    try:
        srv = Server(tmp_path, config={"SMTPPORT": str(port)}, start=False)
        srv.smtp_port = port
        with srv:
            srv.start(wait=False)
            srv.wait_log("Listen failed.")
            srv.wait_log("POP3 Listen started.")
            assert wait_port(srv.pop3_port)
            assert srv.proc.poll() is None
    finally:
        blocker.close()
