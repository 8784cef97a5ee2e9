"""SIGHUP against the real server: the password file, the accepted domains and config.txt
are read anew without a restart; a setting read only at start is named as needing one."""
import poplib
import signal

from brevlin import BUILD_DIR, Server, wait_port, wait_until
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


def _sanitized_build():
    """AddressSanitizer holds freed memory back (its quarantine), so memory says nothing
    about freeing there; what it checks instead is that nothing freed is used."""
    try:
        return "BREVLIN_SANITIZE:BOOL=ON" in (BUILD_DIR / "CMakeCache.txt").read_text()
    except OSError:
        return False


def _rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def _write_domains(srv, round_domain):
    """About 100 KB of accepted domains: a fixed list, "steady.example", and one domain
    that names the round, so a conversation can tell which list it was given."""
    lines = [f"host-{i:05d}.example.org\r\n" for i in range(4200)]
    lines += ["steady.example\r\n", f"{round_domain}\r\n"]
    data = "".join(lines).encode("latin-1")
    assert len(data) >= 100_000
    tmp = srv.home / "rcpthosts.new"
    tmp.write_bytes(data)
    tmp.replace(srv.home / "rcpthosts.txt")


def test_reloads_free_replaced_tables_and_conversations_go_on(tmp_path):
    config = {"UseSMTPAuthCramMD5": "No", "RELAYCLIENTS": "192.0.2.0/24"}
    with Server(tmp_path, config=config, users={"bob": "pw"}, rcpthosts=[]) as srv:
        reloads = 0

        def reload():
            nonlocal reloads
            reloads += 1
            srv.proc.send_signal(signal.SIGHUP)
            wait_until(lambda: sum("settings reloaded." in line for line in srv.log_lines())
                       >= reloads, what=f"reload {reloads}")

        _write_domains(srv, "round-0.example")
        reload()  # warm-up: the first 100 KB list and whatever else a reload allocates once
        reload()
        before = _rss_kib(srv.proc.pid)

        # Conversations that stay open over all the reloads, one in the middle of a message.
        steady = SmtpDialog(srv.smtp_port, timeout=30)
        steady.send("EHLO c")
        steady.reply()
        in_message = SmtpDialog(srv.smtp_port, timeout=30)
        assert in_message.command("HELO c").startswith("250")
        assert in_message.command("MAIL FROM:<a@example.org>").startswith("250")
        assert in_message.command("RCPT TO:<bob@localhost>").startswith("250")
        assert in_message.command("DATA").startswith("354")
        try:
            for n in range(1, 101):
                _write_domains(srv, f"round-{n}.example")
                reload()
                in_message.send(f"line {n} of a message written over the reloads")
                assert steady.command("MAIL FROM:<a@example.org>").startswith("250")
                assert steady.command("RCPT TO:<x@steady.example>") == "250 ok"
                assert steady.command("RSET").startswith("250")
                if n % 10 == 0:
                    # A conversation that starts after the reload has the new list (from
                    # another address: the two above are this one's share of the workers).
                    with SmtpDialog(srv.smtp_port, source="127.0.0.2") as fresh:
                        assert fresh.command("HELO c").startswith("250")
                        assert fresh.command("MAIL FROM:<a@example.org>").startswith("250")
                        assert fresh.command(f"RCPT TO:<x@round-{n}.example>") == "250 ok"
                        assert fresh.command(f"RCPT TO:<x@round-{n - 1}.example>") == \
                            "550 POP3 auth first before RCPT."
            assert in_message.command(".").startswith("250")
            assert steady.command("QUIT").startswith("221")
        finally:
            steady.close()
            in_message.close()
        assert srv.proc.poll() is None
        after = _rss_kib(srv.proc.pid)
        growth = after - before
        assert growth < 1024 or _sanitized_build(), \
            f"VmRSS grew by {growth} KiB over 100 reloads ({before} -> {after})"
        message = list((srv.home / "local" / "bob").iterdir())
        assert len(message) == 1
        assert b"line 100 of a message" in message[0].read_bytes()
