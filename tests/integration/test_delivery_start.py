"""What the server does for delivery at every start, against the real tolvane: the
postmaster letter, one cleanup round and one send round that starts the remote-delivery
program from the server's own folder. The server runs from a copy in a folder of the
test's own, so the program beside it is exactly the one the test puts there."""
import os
import re

from brevlin import Server, poll, rundle_calls, server_program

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
        # The three settings config.txt gives move behind the 30 defaults left in place.
        assert len(config) == 33
        assert config[0] == " 00:HOMEDIR: \\tolvane\\local\\"
        assert config[30:] == [" 30:SMTPPORT: %d" % srv.smtp_port,
                               " 31:POP3PORT: %d" % srv.pop3_port,
                               " 32:SYSLOGPORT: %s" % srv.config["SYSLOGPORT"]]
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
