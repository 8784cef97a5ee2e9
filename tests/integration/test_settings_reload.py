"""SIGHUP against the real server: the password file, the accepted domains and config.txt
are read anew without a restart; a setting read only at start is named as needing one."""
import poplib
import signal

from brevlin import Server, wait_port
from smtp_dialog import SmtpDialog


def test_sighup_reloads_users_domains_and_settings(tmp_path):
    # The client (127.0.0.1) is not a relay client here: only the domains open the gate.
    config = {"UseSMTPAuthCramMD5": "No", "MAXMAILSIZE": "100000", "RELAYCLIENTS": "192.0.2.0/24"}
    with Server(tmp_path, config=config, users={"bob": "pw"}, rcpthosts=["localhost"]) as srv:
        with SmtpDialog(srv.smtp_port) as smtp:
            assert smtp.command("MAIL FROM:<a@example.org>").startswith("250")
            assert smtp.command("RCPT TO:<x@example.net>") == "550 POP3 auth first before RCPT."

        with open(srv.home / "passwd.txt", "ab") as f:
            f.write(b"carol pw2\r\n")
        (srv.home / "local" / "carol").mkdir()
        with open(srv.home / "rcpthosts.txt", "ab") as f:
            f.write(b"example.net\r\n")
        srv.write_config(dict(srv.config, MAXMAILSIZE="200000", SMTPPORT=str(srv.smtp_port + 1)))
        srv.proc.send_signal(signal.SIGHUP)
        srv.wait_log("settings reloaded.")
        assert srv.wait_log("SMTPPORT changed: takes effect at the next start.").startswith("<20>")

        assert srv.proc.poll() is None
        assert wait_port(srv.smtp_port)  # still on the port it started with
        # Before any POP3 login, so that only the accepted domain can open the gate.
        with SmtpDialog(srv.smtp_port) as smtp:
            smtp.send("EHLO c")
            assert "250-SIZE 200000" in smtp.reply()
            assert smtp.command("MAIL FROM:<a@example.org>").startswith("250")
            assert smtp.command("RCPT TO:<x@example.net>") == "250 ok"
        pop = poplib.POP3("127.0.0.1", srv.pop3_port, timeout=30)
        pop.user("carol")
        assert pop.pass_("pw2").startswith(b"+OK")
        pop.quit()
