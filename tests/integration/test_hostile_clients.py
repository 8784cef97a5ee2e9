"""The server under clients that drip-feed lines, flood the worker pool, guess passwords and
send to huge recipient lists, against the real tolvane with real sockets. Every wait polls
with a generous bound: the tests assert what happens, never how fast."""
import base64
import os
import smtplib
import socket
import stat
import threading
import time

from brevlin import Server, rundle_calls, server_program, wait_until
from smtp_dialog import SmtpDialog

BUSY_SMTP = "421 localhost Service busy, try again later."
BUSY_POP3 = "-ERR [SYS/TEMP] server busy, try again later."


def connect(port, source="127.0.0.1", timeout=15.0):
    """A connection to the port, retried while the service is not listening yet."""
    deadline = time.monotonic() + 20
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                            source_address=(source, 0))
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def first_line(sock):
    """The first line the server sends, without CR LF; "<closed>" when it hangs up first."""
    data = b""
    while b"\r\n" not in data:
        chunk = sock.recv(1024)
        if not chunk:
            return "<closed>" if not data else data.decode("latin-1")
        data += chunk
    return data.split(b"\r\n", 1)[0].decode("latin-1")


def sees_close(sock):
    """True when the server closes the connection (anything it still sends is skipped)."""
    try:
        while sock.recv(1024):
            pass
        return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def test_drip_fed_lines_lose_their_workers_and_the_next_client_is_served(tmp_path):
    with Server(tmp_path, config={"SMTPSERVERS": "2", "SMTPDTIMEOUT": "3"}) as srv:
        dripping = [connect(srv.smtp_port), connect(srv.smtp_port)]
        for sock in dripping:
            assert first_line(sock).startswith("220 ")
            sock.setblocking(False)
        # One byte a second each, never a line end: the line's own time runs out although
        # no second passes without a byte.
        closed = [False, False]
        started = time.monotonic()
        while not all(closed) and time.monotonic() - started < 60:
            for i, sock in enumerate(dripping):
                if closed[i]:
                    continue
                try:
                    if sock.recv(1024) == b"":
                        closed[i] = True
                        continue
                except BlockingIOError:
                    pass
                except ConnectionResetError:
                    closed[i] = True
                    continue
                try:
                    sock.send(b"x")
                except (BrokenPipeError, ConnectionResetError):
                    closed[i] = True
            time.sleep(1)
        assert closed == [True, True], "drip-feeding clients kept their workers"
        for sock in dripping:
            sock.close()

        with smtplib.SMTP("127.0.0.1", srv.smtp_port, timeout=15) as client:
            assert client.noop()[0] == 250


def test_conversation_past_its_limit_goes_on_only_while_data_flows(tmp_path):
    config = {"SMTPSESSIONLIMIT": "2", "MAXMAILSIZE": "2000000"}
    with Server(tmp_path, config=config, users={"bob": "pw"}) as srv:
        # A NOOP every two seconds keeps every line in time but moves next to nothing.
        dawdler = SmtpDialog(srv.smtp_port, timeout=15)
        ended = False
        for _ in range(30):
            try:
                if not dawdler.command("NOOP").startswith("250"):
                    break
            except (ConnectionError, OSError):
                ended = True
                break
            time.sleep(2)
        assert ended, "a dawdling client kept its worker past the conversation limit"
        srv.wait_log("Conversation time limit reached.")

        # A 1 MB message sent in pieces over several seconds, well past the limit.
        message = SmtpDialog(srv.smtp_port, timeout=15)
        assert message.command("HELO client.example").startswith("250")
        assert message.command("MAIL FROM:<a@client.example>").startswith("250")
        assert message.command("RCPT TO:<bob@localhost>").startswith("250")
        assert message.command("DATA").startswith("354")
        line = b"x" * 998 + b"\r\n"
        for _ in range(8):
            message.sock.sendall(line * 128)
            time.sleep(0.5)
        assert message.command(".").startswith("250"), "a flowing message was cut off"
        assert message.command("QUIT").startswith("221")


def test_busy_service_answers_before_it_closes(tmp_path):
    with Server(tmp_path, config={"SMTPSERVERS": "2", "POP3SERVERS": "2"}) as srv:
        for port, greeting, busy, service in ((srv.smtp_port, "220 ", BUSY_SMTP, "SMTP"),
                                              (srv.pop3_port, "+OK ", BUSY_POP3, "POP3")):
            held = [connect(port), connect(port)]
            for sock in held:
                assert first_line(sock).startswith(greeting)
            third = connect(port)
            assert first_line(third) == busy
            assert sees_close(third)
            srv.wait_log(f"{service} service busy: connection from 127.0.0.1 turned away.")
            for sock in held + [third]:
                sock.close()


JUNK_CLOSE = "421 localhost Too many commands without mail, closing connection."


def test_one_address_holds_its_share_of_the_pool_and_idle_talk_is_cut_off(tmp_path):
    # 16 workers: each address may hold a quarter of them.
    with Server(tmp_path, config={"SMTPSERVERS": "16"}, users={"bob": "pw"}) as srv:
        # Slow clients keep their connections alive with 1 KB NOOP lines.
        slow = [SmtpDialog(srv.smtp_port, timeout=30) for _ in range(4)]
        for dialog in slow:
            assert dialog.greeting[-1].startswith("220 ")
            assert dialog.command("NOOP " + "x" * 990).startswith("250")
        fifth = connect(srv.smtp_port)
        assert first_line(fifth) == BUSY_SMTP
        assert sees_close(fifth)
        srv.wait_log("SMTP service busy: connection from 127.0.0.1 turned away.")
        fifth.close()

        # Another address is served, and its idle talk is counted: 100 commands that move
        # no mail pass, a message starts the count afresh, the 101st after it ends it all.
        other = SmtpDialog(srv.smtp_port, timeout=30, source="127.0.0.2")
        assert other.command("EHLO client.example").startswith("250")
        idle_talk = ["NOOP", "RSET", "VRFY bob", "HELP", "EHLO again.example", "XYZZY",
                     "NOOP " + "y" * 1200]
        for i in range(60):
            assert other.command(idle_talk[i % len(idle_talk)])[:1] in "25", i
        assert other.command("MAIL FROM:<a@client.example>").startswith("250")
        assert other.command("RCPT TO:<bob@localhost>").startswith("250")
        assert other.command("DATA").startswith("354")
        other.send("Subject: hello\r\n\r\nbody\r\n.")
        assert other.reply()[-1].startswith("250")
        for i in range(100):
            assert other.command(idle_talk[i % len(idle_talk)])[:1] in "25", i
        assert other.command("NOOP") == JUNK_CLOSE
        assert other.closed_by_server()
        assert srv.wait_log("Too many commands without mail from 127.0.0.2, connection closed.")
        other.close()
        for dialog in slow:
            assert dialog.command("QUIT").startswith("221")
            dialog.close()


def test_built_in_pools_hold_a_small_domain(tmp_path):
    # The built-in 50 workers per service: ten addresses hold three connections each, and
    # one address holds its share of ten (an office behind one NAT address) before its
    # eleventh is turned away, on SMTP and on POP3 alike.
    with Server(tmp_path) as srv:
        for port, busy in ((srv.smtp_port, BUSY_SMTP), (srv.pop3_port, None)):
            held = [connect(port, source="127.0.0.%d" % (2 + i % 10)) for i in range(30)]
            held += [connect(port) for _ in range(10)]
            for sock in held:
                assert first_line(sock)[:4] in ("220 ", "+OK "), port
            eleventh = connect(port)
            line = first_line(eleventh)
            assert line == busy if busy else line.startswith("-ERR "), line
            eleventh.close()
            for sock in held:
                sock.close()


def session_until_quit(port, service, source="127.0.0.1"):
    """One whole conversation; returns the greeting line (the busy line when turned away)."""
    with connect(port, source) as sock:
        greeting = first_line(sock)
        if greeting.startswith(("220 ", "+OK ")):
            sock.sendall(b"QUIT\r\n")
            reply = first_line(sock)
            assert reply.startswith("221 " if service == "smtp" else "+OK "), reply
        return greeting


def test_back_to_back_sessions_are_all_served(tmp_path):
    with Server(tmp_path) as srv:
        for service, port in (("smtp", srv.smtp_port), ("pop3", srv.pop3_port)):
            greetings = []
            lock = threading.Lock()

            # One address per client: this is about the pool, not the share of one address.
            def client(source):
                for _ in range(100):
                    try:
                        line = session_until_quit(port, service, source)
                    except OSError as error:
                        line = f"<{error!r}>"
                    with lock:
                        greetings.append(line)

            threads = [threading.Thread(target=client, args=(f"127.0.0.{10 + i}",))
                       for i in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=600)
            assert len(greetings) == 400
            refused = [g for g in greetings if not g.startswith(("220 ", "+OK "))]
            assert refused == [], f"{service}: {len(refused)} of 400 sessions not served"


def auth_plain(port, user, password, source="127.0.0.1"):
    dialog = SmtpDialog(port, timeout=30, source=source)
    with dialog.sock:
        dialog.command("EHLO client.example")
        token = base64.b64encode(f"\0{user}\0{password}".encode()).decode()
        return dialog.command(f"AUTH PLAIN {token}")[:3]


def pop3_login(port, user, password, source="127.0.0.1"):
    with connect(port, source, timeout=30) as sock:
        first_line(sock)
        sock.sendall(f"USER {user}\r\n".encode())
        first_line(sock)
        sock.sendall(f"PASS {password}\r\n".encode())
        return first_line(sock)


def test_password_guessing_is_slowed_and_then_refused_per_address(tmp_path):
    # The window is long enough for the three refused logins below (each answered after
    # the throttle's delay) to fit in it on a slow, busy machine. That the window ends, and
    # the delays, are shown by the throttle's unit tests on a clock they move on.
    config = {"AUTHFAILLIMIT": "3", "AUTHFAILWINDOW": "300", "UseSMTPAuthPlain": "Yes"}
    with Server(tmp_path, config=config, users={"bob": "right-pw"}) as srv:
        for guess in ("wrong-1", "wrong-2", "wrong-3"):
            assert auth_plain(srv.smtp_port, "bob", guess) == "535"
        limit_reached = time.monotonic()
        # The right password no longer helps this address, on either service ...
        assert auth_plain(srv.smtp_port, "bob", "right-pw") == "535"
        assert pop3_login(srv.pop3_port, "bob", "right-pw") == "-ERR Authentication error."
        # ... while another address logs in meanwhile.
        assert auth_plain(srv.smtp_port, "bob", "right-pw", source="127.0.0.2") == "235"
        assert time.monotonic() - limit_reached < 300, "too slow to see the refusal"

        lines = srv.log_lines()
        failed = [l for l in lines if 'SMTP login failed from 127.0.0.1, user "bob".' in l]
        assert len(failed) == 3
        assert all(l.startswith("<20>") for l in failed), "logged at warning"
        assert any('SMTP login refused from 127.0.0.1, user "bob".' in l for l in lines)
        assert any('POP3 login refused from 127.0.0.1, user "bob".' in l for l in lines)
        assert not any("login failed from 127.0.0.2" in l for l in lines)
        for secret in ("wrong-1", "wrong-2", "wrong-3", "right-pw"):
            assert not any(secret in l for l in lines), f"{secret} reached the log"


def test_guessing_one_account_from_fifty_addresses_shuts_the_account_out(tmp_path):
    # The account limit is twice AUTHFAILLIMIT: 6 here; a network's is three times (9),
    # so the 50 addresses of one /24 are stopped by the account count first.
    config = {"AUTHFAILLIMIT": "3", "AUTHFAILWINDOW": "300", "UseSMTPAuthPlain": "Yes",
              "SMTPSERVERS": "48"}
    users = {"bob": "right-pw", "carol": "carol-pw"}
    with Server(tmp_path, config=config, users=users) as srv:
        sources = [f"127.50.0.{n}" for n in range(1, 51)]
        for source in sources[:6]:
            assert auth_plain(srv.smtp_port, "bob", "wrong", source=source) == "535"
        # The other 44 at once, each from an address that never failed, with the right
        # password: all refused, each after the longest delay.
        results = {}

        def guess(source):
            try:
                results[source] = auth_plain(srv.smtp_port, "bob", "right-pw", source=source)
            except OSError as error:
                results[source] = repr(error)

        threads = [threading.Thread(target=guess, args=(s,)) for s in sources[6:]]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        assert results == {source: "535" for source in sources[6:]}
        assert pop3_login(srv.pop3_port, "bob", "right-pw", source="127.50.0.60") == \
            "-ERR Authentication error."
        # Another account is not affected, from the same network either.
        assert auth_plain(srv.smtp_port, "carol", "carol-pw", source="127.50.0.61") == "235"

        lines = srv.log_lines()
        failed = [l for l in lines if 'SMTP login failed from 127.50.0.' in l]
        assert len(failed) == 6
        refused = [l for l in lines
                   if 'SMTP logins for user "bob" refused: too many failures.' in l]
        assert len(refused) == 44 and all(l.startswith("<20>") for l in refused)
        assert any('POP3 logins for user "bob" refused: too many failures.' in l for l in lines)
        # Such a refusal names no address: a tool that blocks addresses leaves bob alone.
        assert not any("login refused from" in l for l in lines)


def test_guessing_across_accounts_is_held_to_the_servers_rate_and_spares_known_owners(tmp_path):
    # Five failed logins in a minute on the whole server, each for another account from a
    # network of its own, so that no other count is reached.
    config = {"AUTHFAILLIMIT": "3", "AUTHFAILWINDOW": "300", "AUTHFAILRATE": "5",
              "UseSMTPAuthPlain": "Yes"}
    users = {f"user{n}": f"pw-{n}" for n in range(8)}
    with Server(tmp_path, config=config, users=users) as srv:
        owner = "127.60.0.1"
        assert auth_plain(srv.smtp_port, "user0", "pw-0", source=owner) == "235"
        for n in range(5):
            assert auth_plain(srv.smtp_port, f"user{n}", "wrong", source=f"127.61.{n}.1") == "535"
        # A sixth guess, even with the right password, is refused before any check ...
        assert auth_plain(srv.smtp_port, "user6", "pw-6", source="127.61.6.1") == "535"
        assert pop3_login(srv.pop3_port, "user7", "pw-7", source="127.61.7.1") == \
            "-ERR Authentication error."
        # ... while the owner logs in from where it did before, on either service.
        assert auth_plain(srv.smtp_port, "user0", "pw-0", source=owner) == "235"
        assert pop3_login(srv.pop3_port, "user0", "pw-0", source=owner).startswith("+OK")

        lines = srv.log_lines()
        alerts = [l for l in lines if "Failed logins reached 5 in a minute (AUTHFAILRATE)" in l]
        assert len(alerts) == 1 and alerts[0].startswith("<20>"), alerts
        assert any('SMTP login for user "user6" refused: too many failed logins on the server.'
                   in l for l in lines)
        assert any('POP3 login for user "user7" refused: too many failed logins on the server.'
                   in l for l in lines)
        assert not any("login refused from" in l for l in lines)


# Counts its starts, notes any overlap with another copy, takes a while, then works the
# queue off by removing every entry it finds.
SLOW_RUNDLE = """#!/bin/sh
mkdir "$TOLVANE_ROOT/running" 2>/dev/null || echo overlap >> "$TOLVANE_ROOT/overlaps.txt"
printf '%s [%s]\\n' "$#" "$*" >> "$TOLVANE_ROOT/rundle-calls.txt"
sleep 1
find "$TOLVANE_ROOT/tolvane/queue" -type f -name '*.txt' -delete
rmdir "$TOLVANE_ROOT/running"
"""


def test_queued_messages_start_few_remote_deliveries_one_at_a_time(tmp_path):
    program = server_program(tmp_path)
    rundle = program.parent / "rundle"
    rundle.write_text(SLOW_RUNDLE)
    rundle.chmod(stat.S_IRWXU)
    config = {"UseSMTPAuthCramMD5": "No", "POPBEFORESMTP": "Off"}
    with Server(tmp_path, config=config, program=program) as srv:
        wait_until(lambda: rundle_calls(srv), what="the send round at start")
        with smtplib.SMTP("127.0.0.1", srv.smtp_port, timeout=30) as client:
            for i in range(50):
                client.sendmail("a@localhost", [f"r{i}@remote.example"],
                                f"Subject: {i}\r\n\r\nbody {i}\r\n")
        queue = srv.path("\\tolvane\\queue\\")

        def queue_empty():
            return not any(name.endswith(".txt") for _, _, names in os.walk(queue)
                           for name in names)

        wait_until(queue_empty, timeout=60, what="the queue to be worked through")
        calls = rundle_calls(srv)
        assert len(calls) < 25, f"{len(calls)} starts for 50 messages"
        assert not (srv.root / "overlaps.txt").exists(), "two runs at once"


def test_recipients_past_the_limit_get_452_and_the_rest_the_message(tmp_path):
    users = {name: "pw" for name in ("a", "b", "c", "d")}
    with Server(tmp_path, config={"MAXRECIPIENTS": "3"}, users=users) as srv:
        dialog = SmtpDialog(srv.smtp_port)
        assert dialog.command("HELO client.example").startswith("250")
        assert dialog.command("MAIL FROM:<x@client.example>").startswith("250")
        for name in ("a", "b", "c"):
            assert dialog.command(f"RCPT TO:<{name}@localhost>").startswith("250")
        assert dialog.command("RCPT TO:<d@localhost>") == "452 Too many recipients."
        assert dialog.command("DATA").startswith("354")
        dialog.send("Subject: many\r\n\r\nhello")
        assert dialog.command(".").startswith("250")
        dialog.command("QUIT")
        for name, want in (("a", 1), ("b", 1), ("c", 1), ("d", 0)):
            assert len(os.listdir(srv.path(f"\\tolvane\\local\\{name}\\"))) == want, name
