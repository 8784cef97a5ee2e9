"""What the server does for delivery at every start, against the real tolvane: the
postmaster letter, one cleanup round and one send round that starts the remote-delivery
program from the server's own folder. The server runs from a copy in a folder of the
test's own, so the program beside it is exactly the one the test puts there."""
import os
import re
import time

from brevlin import Server, poll, rundle_calls, server_program, wait_until

SPOOL_NAME = re.compile(r"[0-9a-f]{8}-\d{8}-\d{6}-\d{3}\.txt")

def test_start_delivers_the_letter_and_runs_both_rounds(tmp_path):
    srv = Server(tmp_path, users={"postmaster": "pw"}, rcpthosts=["example.org"],
                 program=server_program(tmp_path, fake_rundle=True), start=False)
    left_over = srv.path("\\tolvane\\tmp\\left-over.txt")
    left_over.write_bytes(b"from an earlier run\r\n")
    with srv:
        srv.start()
        srv.wait_log("cleanup thread regular round.")
        line = srv.wait_log("Rundle regular round.")
        assert line.startswith("<23>")
        calls = poll(lambda: rundle_calls(srv))
        assert calls, "the send round did not start the program"
        assert calls[0] == "0 []"
        assert poll(lambda: not left_over.exists())

        mailbox = srv.path("\\tolvane\\local\\postmaster\\")
        names = os.listdir(mailbox)
        assert len(names) == 1 and SPOOL_NAME.fullmatch(names[0]), names
        letter = (mailbox / names[0]).read_bytes().decode("latin-1")
        assert letter.endswith("\r\n")
        lines = letter.split("\r\n")[:-1]
        assert lines[:6] == ["Return-Path: <>", lines[1], "From: MAILER-DAEMON@localhost",
                             "To: Postmaster", "Subject: good morning.", ""]
        config = lines[lines.index("CONFIG STATUS" + "-" * 26) + 1:
                       lines.index("MEMORY STATUS" + "-" * 26)]
        # The three settings config.txt gives move behind the 38 defaults left in place.
        assert len(config) == 41
        assert config[0] == " 00:HOMEDIR: \\tolvane\\local\\"
        assert config[38:] == [" 38:SMTPPORT: %d" % srv.smtp_port,
                               " 39:POP3PORT: %d" % srv.pop3_port,
                               " 40:SYSLOGPORT: %s" % srv.config["SYSLOGPORT"]]
        assert lines[-2:] == ["RCPTHOSTS" + "-" * 30, " 00:example.org: "]
        # The spool file the letter was composed in is gone.
        assert os.listdir(srv.path("\\tolvane\\tmp\\")) == []


def test_start_without_program_or_postmaster_mailbox_logs_both_failures(tmp_path):
    with Server(tmp_path, program=server_program(tmp_path)) as srv:
        assert srv.wait_log("Rundle regular round, create process failed.").startswith("<19>")
        line = srv.wait_log("failed create mail to postmaster. you must check postmaster account.")
        assert line.startswith("<20>")
        assert os.listdir(srv.path("\\tolvane\\local\\")) == []
        assert os.listdir(srv.path("\\tolvane\\tmp\\")) == []


def test_restart_after_a_crash_removes_old_temporary_files_only(tmp_path):
    """Temporary copies and index files left by a kill -9 go at the next start once they
    are an hour old; newer ones may still be written, and final names are never touched."""
    srv = Server(tmp_path, users={"bob": "pw"}, program=server_program(tmp_path))
    with srv:
        srv.proc.kill()
        srv.proc.wait()
        two_hours_ago = time.time() - 2 * 3600
        old, kept = [], []
        for folder, name in [("local\\bob", ".~1f2e-3d4c-0.tmp"),
                             ("queue", ".~1f2e-3d4c-1.tmp"),
                             ("queue\\index", "00001a2b-20260301-120000-000.txt_tmp_")]:
            old.append(srv.path("\\tolvane\\%s\\%s" % (folder, name)))
        kept.append(srv.path("\\tolvane\\local\\bob\\.~1f2e-3d4c-2.tmp"))  # fresh
        for folder in ("local\\bob", "queue", "queue\\index"):
            kept.append(srv.path("\\tolvane\\%s\\00001a2b-20260301-120000-000.txt" % folder))
        kept.append(srv.path("\\tolvane\\local\\bob\\notes_tmp_.txt"))  # only looks alike
        for path in old + kept:
            path.write_bytes(b"Subject: left over\r\n\r\nbody\r\n")
        for path in old + kept[1:]:
            os.utime(path, (two_hours_ago, two_hours_ago))

        start = len(srv.log_lines())
        srv.start()
        # The round's line comes as it begins: the files it removes are what is waited for.
        srv.wait_log("cleanup thread regular round.", start=start)
        wait_until(lambda: not any(p.exists() for p in old), what="old temporaries removed")
        assert [p for p in kept if not p.exists()] == []
