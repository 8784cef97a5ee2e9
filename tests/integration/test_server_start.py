"""The server's start and stop as a user sees them: an empty root, SIGTERM, the single
instance rule per device root, the banner and start-up lines on the syslog port."""
import re
import socket
import subprocess
import time

import pytest

from brevlin import PROGRAM_DIR, Server, wait_port, wait_until

TOLVANE = str(PROGRAM_DIR / "tolvane")
STAMP = r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d \d\d:\d\d:\d\d"


def test_empty_root_runs_until_sigterm_and_exits_zero_quickly(tmp_path):
    with Server(tmp_path, folders=()) as srv:
        time.sleep(1.0)
        assert srv.proc.poll() is None, "the server ended on its own"
        started = time.monotonic()
        assert srv.stop() == 0
        # It takes about two seconds; the bound only tells a stop from a hang, on any machine.
        assert time.monotonic() - started < 15.0


def test_banner_and_listener_lines_reach_the_syslog_port(tmp_path):
    with Server(tmp_path) as srv:
        srv.wait_log("Brevlin v1.0.2")
        host = socket.gethostname()
        # As received: the tag with the server's pid, and the datagram's number.
        (banner,) = [l for l in srv.full_log_lines() if l.endswith(" Brevlin v1.0.2")]
        found = re.fullmatch(r"<22>" + STAMP + " " + re.escape(host) +
                             r" MAILD\[(?P<pid>\d+)\]: #\d+ Brevlin v1\.0\.2", banner)
        assert found, banner
        assert int(found.group("pid")) == srv.proc.pid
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
                                stdin=subprocess.DEVNULL, capture_output=True, text=True)
        assert second.returncode == 0
        # Only the person who started it is told, with the running server's process id.
        assert second.stderr == \
            f"tolvane: a server already runs on {srv.root.resolve()} (process {srv.proc.pid})\n"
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
    (["--help"], 0, "--log-level N"),
    (["--bogus"], 2, "unknown option"),
    (["--root", "/nonexistent/brevlin-root"], 1, "not a folder"),
    (["--log-level", "8"], 2, "severity from 0 to 7"),
    (["--log-level"], 2, "severity from 0 to 7"),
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
        # About two seconds; well under the ten-second wait a worker that ignored the stop
        # would cost, with room for a busy machine.
        assert time.monotonic() - started < 9.0
        client.close()
        lines = [l.split(" MAILD: ", 1)[1] for l in srv.log_lines()[start:] if " MAILD: " in l]
        exits = [i for i, l in enumerate(lines) if l == "ListenThread:Exit"]
        assert len(exits) == 2, lines
        # Each listener reports its two slots before it exits.
        first, second = exits
        assert lines[:first].count("Accept thread terminated.") == 2, lines
        assert lines[first:second].count("Accept thread terminated.") == 2, lines
        assert not any("force terminated" in l for l in lines), lines


def listening_blocker():
    blocker = socket.socket()
    blocker.bind(("0.0.0.0", 0))
    blocker.listen(1)
    return blocker


def test_port_in_use_is_reported_and_ends_the_server(tmp_path):
    # Half a service is a fault for systemd or a script to see, not a state to run in.
    blocker = listening_blocker()
    port = blocker.getsockname()[1]
    try:
        srv = Server(tmp_path, config={"SMTPPORT": str(port)}, start=False)
        srv.smtp_port = port
        with srv:
            srv.start(wait=False)
            assert srv.proc.wait(timeout=60) == 1
            # Standard error names the address, the port and the reason, with time and program.
            line = next((l for l in srv.output_text().splitlines() if "Listen failed." in l), None)
            assert line is not None, srv.output_text()
            assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d tolvane\[\d+\]: error: MAILD: "
                                rf"Listen failed\. 0\.0\.0\.0 port {port}: Address already in use",
                                line), line
            assert "A service could not listen (see above); the server ends." in srv.output_text()
    finally:
        blocker.close()


def test_no_service_listening_ends_with_status_one(tmp_path):
    blockers = [listening_blocker(), listening_blocker()]
    ports = [b.getsockname()[1] for b in blockers]
    try:
        srv = Server(tmp_path, config={"SMTPPORT": str(ports[0]), "POP3PORT": str(ports[1])},
                     start=False)
        with srv:
            srv.start(wait=False)
            assert srv.proc.wait(timeout=60) == 1
            srv.stop()
            for port in ports:
                assert f"Listen failed. 0.0.0.0 port {port}: Address already in use" in srv.output
            assert "No service could listen (see above); the server ends." in srv.output
    finally:
        for b in blockers:
            b.close()


def test_missing_folders_and_password_file_are_named_at_start(tmp_path):
    srv = Server(tmp_path, folders=("local", "tmp", "popauth"), start=False,
                 extra_args=["--log-level", "6"])
    (srv.home / "passwd.txt").unlink()
    with srv:
        srv.start()
        home = srv.home.resolve()
        want = [r"QUEUEDIR folder \tolvane\queue\ (" + str(home / "queue") + "/): ",
                r"QUEUEDIR folder \tolvane\queue\index\ (" + str(home / "queue/index") + "/): ",
                r"PASSWDFILE file \tolvane\passwd.txt (" + str(home / "passwd.txt") + "): "]
        for text in want:
            wait_until(lambda: text + "No such file or directory." in srv.output_text(), what=text)
        output = srv.output_text()
        assert "HOMEDIR" not in output and "TMPDIR" not in output and "POPAUTHDIR" not in output
        # --log-level 6 mirrors the informational lines too; debug lines stay out.
        assert "info: MAILD: Brevlin v1.0.2" in output
        assert "debug:" not in output
        assert srv.proc.poll() is None  # the server still runs


def test_every_program_prints_the_one_version():
    versions = set()
    for program in ("tolvane", "rundle", "tarnic"):
        run = subprocess.run([str(PROGRAM_DIR / program), "--version"], capture_output=True,
                             text=True, timeout=30)
        assert run.returncode == 0, program
        name, _, version = run.stdout.strip().rpartition(" ")
        assert name == f"{program} (Brevlin)", run.stdout
        versions.add(version)
    assert versions == {"1.0.2"}
