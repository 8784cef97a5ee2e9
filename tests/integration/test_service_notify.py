"""The readiness protocol of a Type=notify unit, against the real tolvane: started with
NOTIFY_SOCKET naming a datagram socket of the test (as systemd starts it), the server sends
"READY=1" only once both ports take connections, "RELOADING=1" then "READY=1" around a
SIGHUP's reload, and "STOPPING=1" when SIGTERM stops it."""
import signal
import socket

import pytest

from brevlin import Server


class NotifySocket:
    """The service manager's end: a datagram socket bound at a path."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(str(path))
        self.sock.settimeout(30)

    def receive(self):
        return self.sock.recv(4096).decode()

    def close(self):
        self.sock.close()


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=10).close()
        return True
    except OSError:
        return False


@pytest.fixture
def manager(tmp_path, monkeypatch):
    path = tmp_path / "notify"
    notify = NotifySocket(path)
    monkeypatch.setenv("NOTIFY_SOCKET", str(path))
    yield notify
    notify.close()


def test_ready_after_both_ports_listen_reloading_around_sighup_stopping_on_sigterm(
        tmp_path, manager):
    # Many workers make the start slower, so a READY sent before listening would show.
    srv = Server(tmp_path, config={"SMTPSERVERS": "40", "POP3SERVERS": "40"}, start=False)
    try:
        srv.start(wait=False)
        assert manager.receive() == "READY=1"
        assert accepts(srv.smtp_port) and accepts(srv.pop3_port)

        srv.proc.send_signal(signal.SIGHUP)
        reloading = manager.receive().split("\n")
        assert reloading[0] == "RELOADING=1"
        assert len(reloading) == 2 and reloading[1].startswith("MONOTONIC_USEC=")
        assert int(reloading[1].split("=", 1)[1]) > 0
        assert manager.receive() == "READY=1"
        srv.wait_log("settings reloaded.")

        srv.proc.send_signal(signal.SIGTERM)
        assert manager.receive() == "STOPPING=1"
        assert srv.stop() == 0
    finally:
        srv.close()


def test_no_ready_when_no_service_can_listen(tmp_path, manager):
    """A server that serves nothing ends with status 1 and never claims to be ready."""
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    port = taken.getsockname()[1]
    srv = Server(tmp_path, config={"LISTENADDRESS": "127.0.0.1", "POP3SERVERS": "0"},
                 start=False)
    srv.config["SMTPPORT"] = str(port)
    srv.write_config(srv.config)
    try:
        srv.start(wait=False)
        assert srv.proc.wait(timeout=60) == 1
        messages = []
        manager.sock.settimeout(0.5)
        try:
            while True:
                messages.append(manager.receive())
        except socket.timeout:
            pass
        assert "READY=1" not in messages, messages
    finally:
        srv.close()
        taken.close()
