"""A real syslog daemon (rsyslog) takes the server's datagrams: the format is plain
RFC 3164, so facility, severity, tag (with the pid in brackets) and message come out as the
server meant them, and a filter on the program name tells the server's own lines (MAILD)
from its SMTP (RSMTP) and POP3 (POP3) conversations."""
import os
import poplib
import re
import shutil
import signal
import smtplib
import socket
import subprocess

import pytest

from brevlin import Server, free_port, wait_until

RSYSLOGD = shutil.which("rsyslogd") or "/usr/sbin/rsyslogd"

pytestmark = pytest.mark.skipif(not os.path.exists(RSYSLOGD), reason="rsyslog is not installed")


@pytest.fixture
def rsyslog(tmp_path):
    port = free_port(kind=socket.SOCK_DGRAM)
    out = tmp_path / "messages.log"
    work = tmp_path / "rsyslog-work"
    work.mkdir()
    conf = tmp_path / "rsyslog.conf"
    conf.write_text(f"""
global(workDirectory="{work}")
module(load="imudp")
input(type="imudp" address="127.0.0.1" port="{port}")
template(name="plain" type="string"
         string="%syslogfacility-text%.%syslogseverity-text% %hostname% %programname% %syslogtag%%msg%\\n")
*.* action(type="omfile" file="{out}" template="plain")
""")
    proc = subprocess.Popen([RSYSLOGD, "-n", "-f", str(conf), "-i", str(tmp_path / "rsyslog.pid")],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.STDOUT)
    try:
        # The daemon is ready once a probe datagram reaches its file.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            def ready():
                probe.sendto(b"<14>Dec  1 00:00:00 host probe: ready", ("127.0.0.1", port))
                return out.exists() and b"probe: ready" in out.read_bytes()
            wait_until(ready, timeout=30, what="rsyslogd to take datagrams")
        yield port, out
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)


def test_rsyslog_files_the_servers_lines_by_facility_and_severity(tmp_path, rsyslog):
    port, out = rsyslog
    with Server(tmp_path, config={"SYSLOGPORT": str(port)}, users={"bob": "pw"}) as srv:
        # The program name is the tag without its "[pid]"; the message starts with "#SEQ ":
        # MAILD for the server itself, RSMTP for SMTP conversations, POP3 for POP3 ones.
        def head(tag):
            return re.escape(socket.gethostname()) + r" %s %s\[%d\]: #\d+ " % (
                tag, tag, srv.proc.pid)
        with smtplib.SMTP("127.0.0.1", srv.smtp_port, timeout=30) as smtp:
            smtp.ehlo("client.test")
        pop = poplib.POP3("127.0.0.1", srv.pop3_port, timeout=30)
        pop.user("bob")
        pop.pass_("pw")
        pop.quit()
        want = [re.compile("^mail\\.info " + head("MAILD") + r"Brevlin v1\.0\.2$", re.M),
                re.compile("^mail\\.info " + head("MAILD") + r"SMTP Listen started\.$", re.M),
                re.compile("^mail\\.warning " + head("MAILD") + r"load rcpthosts file failed\.$",
                           re.M),
                re.compile("^mail\\.info " + head("RSMTP") + r"S[0-9A-F]{8}: connect ", re.M),
                re.compile("^mail\\.debug " + head("RSMTP") + r"S[0-9A-F]{8}: ehlo client\.test$",
                           re.M),
                re.compile("^mail\\.info " + head("POP3") + r"P[0-9A-F]{8}: login user=bob ", re.M),
                re.compile("^mail\\.info " + head("POP3") + r"P[0-9A-F]{8}: disconnect ", re.M)]
        wait_until(lambda: all(w.search(out.read_text("latin-1")) for w in want), timeout=30,
                   what="the server's lines in rsyslog's file")
        pid = srv.proc.pid
        assert srv.stop() == 0
    # One count for the process, whatever the tag: strictly increasing in the file.
    numbers = [int(n) for n in re.findall(r" (?:MAILD|RSMTP|POP3)\[%d\]: #(\d+) " % pid,
                                          out.read_text("latin-1"))]
    assert len(numbers) > 10 and all(a < b for a, b in zip(numbers, numbers[1:])), numbers
