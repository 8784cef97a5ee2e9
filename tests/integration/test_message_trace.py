"""Following one message through the log: two clients send at the same time, one message to a
local user and one to a remote user (queued for rundle, which hands it to a loopback receiver
that asks it to try again later the first time and takes it the second). From the datagrams
alone each message's road is found by its id, across tolvane and rundle, and the two
conversations are told apart by theirs."""
import re
import subprocess

from brevlin import Server, poll, queued_id, server_program
from rundle_support import ScriptedSmtp
from smtp_dialog import SmtpDialog
from test_viewer import TARNIC

# The datagram as the log contract writes it.
DATAGRAM = re.compile(r"<(\d+)>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \S+ (\w+)\[(\d+)\]: #(\d+) "
                      r"(?:([SP][0-9A-F]{8}|[0-9a-f]{8}-\d{8}-\d{6}-\d{3}): )?(.*)")


def parsed(lines):
    """(priority, tag, pid, seq, id or None, text) of each datagram in the contract's form."""
    rows = []
    for line in lines:
        found = DATAGRAM.fullmatch(line)
        if found:
            priority, tag, pid, seq, ident, text = found.groups()
            rows.append((int(priority), tag, int(pid), int(seq), ident, text))
    return rows


def keys(text):
    """The key=value pairs of an event line (the final parenthesised part left out)."""
    return dict(word.split("=", 1) for word in text.split(" (", 1)[0].split() if "=" in word)


def send_together(first, second, messages):
    """Both conversations take turns command by command, so their lines interleave."""
    for one, two in [("EHLO one.test", "EHLO two.test"),
                     ("MAIL FROM:<alice@local.test>", "MAIL FROM:<carol@local.test>")]:
        first.send(one)
        second.send(two)
        assert first.reply()[-1].startswith("250") and second.reply()[-1].startswith("250")
    assert first.command("RCPT TO:<nobody@local.test>") == "550 No such user here."
    assert first.command("RCPT TO:<bob@local.test>") == "250 ok"
    assert second.command("RCPT TO:<far@remote.test>") == "250 ok"
    for dialog in (first, second):
        dialog.send("DATA")
    assert first.reply()[-1].startswith("354") and second.reply()[-1].startswith("354")
    for dialog, body in zip((first, second), messages):
        dialog.sock.sendall(body + b".\r\n")
    return [queued_id(dialog.reply()[-1]) for dialog in (first, second)]


def test_each_message_is_followed_by_its_id_and_each_conversation_by_its_own(tmp_path):
    messages = [b"Message-ID: <one@local.test>\r\nSubject: local\r\n\r\nhello bob\r\n",
                b"Message-ID: <two@local.test>\r\nSubject: far\r\n\r\nhello far\r\n"]
    with ScriptedSmtp(end_replies={1: "451 4.3.0 try again later"}) as receiver:
        # rundle runs every second and tries a deferred message again a second later.
        config = {"ME": "local.test", "RELAYCLIENTS": "127.0.0.1",
                  "RELAYHOST": "127.0.0.1:%d" % receiver.port,
                  "SENDMAILROUNDTIMER": "1", "RETRYINTERVAL": "1"}
        with Server(tmp_path, config=config, users={"alice": "pw", "bob": "pw"},
                    program=server_program(tmp_path, real_rundle=True)) as srv:
            with SmtpDialog(srv.smtp_port) as first, SmtpDialog(srv.smtp_port) as second:
                local_id, remote_id = send_together(first, second, messages)
                assert local_id and remote_id and local_id != remote_id
                assert first.command("QUIT").startswith("221")
                assert second.command("QUIT").startswith("221")

            def finished():
                rows = parsed(srv.full_log_lines())
                texts = [(row[4], row[5]) for row in rows]
                done = (local_id, "to=<bob@local.test> status=delivered") in texts and \
                    (remote_id, "to=<far@remote.test> status=queued") in texts and \
                    (remote_id, "removed") in texts and \
                    sum(text.startswith("disconnect ") for _, text in texts) >= 2
                return rows if done else None

            rows = poll(finished, timeout=90)
            assert rows, "\n".join(srv.full_log_lines())
            assert len(receiver.messages) == 1
            stored = (srv.path("\\tolvane\\local\\bob\\") / (local_id + ".txt")).read_bytes()
            assert b" id " + local_id.encode() + b" for <bob@local.test>; " in stored
            server_pid = srv.proc.pid

    tolvane = [row for row in rows if row[2] == server_pid]
    # The server's own lines carry MAILD, its SMTP conversations' lines RSMTP (those about a
    # message taken in a conversation too); one counter for the whole process, whichever
    # thread or tag sent: every number once, in order.
    assert {row[1] for row in tolvane} == {"MAILD", "RSMTP"}
    assert ("MAILD", "Brevlin v1.0.2") in [(row[1], row[5]) for row in tolvane]
    assert all(row[1] == "RSMTP" for row in tolvane
               if row[4] is not None and row[4][0] == "S" or row[4] in (local_id, remote_id))
    numbers = [row[3] for row in tolvane]
    assert numbers == sorted(numbers) and len(set(numbers)) == len(numbers)

    def lines_of(ident):
        return [row for row in tolvane if row[4] == ident]

    def event(ident, prefix):
        (found,) = [row for row in lines_of(ident) if row[5].startswith(prefix)]
        assert found[0] == 22, found  # mail facility, info
        return found[5]

    roads = {}
    for ident, to, status, msgid, sender in [
            (local_id, "<bob@local.test>", "delivered", "<one@local.test>", "<alice@local.test>"),
            (remote_id, "<far@remote.test>", "queued", "<two@local.test>", "<carol@local.test>")]:
        accepted = keys(event(ident, "accepted "))
        assert accepted["from"] == sender and accepted["nrcpt"] == "1"
        assert accepted["msgid"] == msgid and int(accepted["size"]) > len(messages[0])
        assert accepted["client"] == "localhost[127.0.0.1]"
        assert event(ident, "to=") == "to=%s status=%s" % (to, status)
        # The message leads to its conversation, whose lines are its own.
        conversation = accepted["conn"]
        assert re.fullmatch(r"S[0-9A-F]{8}", conversation)
        connect = keys(event(conversation, "connect "))
        assert re.fullmatch(r"localhost\[127\.0\.0\.1\]:\d+", connect["client"])
        assert connect["port"] == str(srv.smtp_port)
        assert keys(event(conversation, "disconnect "))["messages"] == "1"
        texts = [row[5] for row in lines_of(conversation)]
        assert "MAIL FROM:%s" % sender in texts  # the protocol lines carry the id too
        order = [row[3] for row in tolvane
                 if row[4] in (ident, conversation) and
                 re.match(r"connect |accepted |to=|disconnect ", row[5])]
        assert order == sorted(order) and len(order) == 4
        roads[ident] = conversation

    assert roads[local_id] != roads[remote_id]
    # The refused recipient belongs to the first conversation alone.
    refused = event(roads[local_id], "reject ")
    assert refused == ("reject stage=RCPT from=<alice@local.test> to=<nobody@local.test> "
                       "client=localhost[127.0.0.1] status=rejected (550 No such user here.)")
    assert not any(row[5].startswith("reject ") for row in lines_of(roads[remote_id]))

    # rundle's half of the remote message's road, by the same id: deferred, sent, removed.
    rundle = [row for row in rows if row[1] == "RUNDLE" and row[4] == remote_id]
    attempts = [keys(row[5]) | {"reply": row[5].split(" (", 1)[-1]} for row in rundle
                if row[5].startswith("to=")]
    assert [a["status"] for a in attempts] == ["deferred", "sent"], rundle
    for attempt in attempts:
        assert attempt["to"] == "<far@remote.test>"
        assert attempt["relay"].endswith("[127.0.0.1]:%d" % receiver.port)
        assert re.fullmatch(r"\d+\.\d\d", attempt["delay"]) and attempt["tls"] == "none"
    assert attempts[0]["reply"].startswith("451 4.3.0 try again later")
    assert rundle[-1][5] == "removed"

    # The viewer's commands find the same roads in a file of those lines.
    log = tmp_path / "mail.log"
    log.write_text("\n".join(srv.full_log_lines()) + "\n", encoding="latin-1")

    def tarnic(*args):
        done = subprocess.run([str(TARNIC), *args, str(log)], capture_output=True, text=True,
                              timeout=60)
        assert done.returncode == 0, done.stderr
        return done.stdout

    for asked, present, absent in [
            (remote_id, ["status=queued", "status=deferred", "status=sent", "removed",
                         roads[remote_id] + ": connect "], [local_id, roads[local_id]]),
            ("far@remote.test", [remote_id + ": to=<far@remote.test>", "status=sent"], [local_id]),
            (local_id, ["status=delivered", roads[local_id] + ": connect "],
             [remote_id, "RUNDLE"]),
            (roads[local_id], [local_id + ": accepted ", "to=<nobody@local.test>"], [remote_id])]:
        out = tarnic("--trace", asked)
        for text in present:
            assert text in out, (asked, text, out)
        for text in absent:
            assert text not in out, (asked, text, out)
    summary = tarnic("--summary")
    for row in [r"received\s+2\b", r"delivered\s+1\b", r"sent\s+1\b", r"deferred\s+1\b",
                r"rejected\s+1\b", r"1\s+550 No such user here\.", r"1\s+far@remote\.test"]:
        assert re.search(row, summary), (row, summary)


def test_client_chosen_text_cannot_forge_a_field_of_an_event_line(tmp_path):
    # A Message-ID, a sender and a recipient made to look like further fields of the line.
    with Server(tmp_path, config={"ME": "local.test"}, users={"bob": "pw"}) as srv:
        with SmtpDialog(srv.smtp_port) as smtp:
            assert smtp.command("EHLO one.test").startswith("250")
            assert smtp.command("MAIL FROM:<to=a@one.test>").startswith("250")
            assert smtp.command("RCPT TO:<status=sent@local.test>").startswith("550")
            assert smtp.command("RCPT TO:<bob@local.test>") == "250 ok"
            assert smtp.command("DATA").startswith("354")
            smtp.sock.sendall(b"Message-ID: <m1@a.test> to=<victim@bank.test> status=delivered"
                              b"\r\n\r\nhello\r\n.\r\n")
            ident = queued_id(smtp.reply()[-1])
            assert ident and smtp.command("QUIT").startswith("221")

        def events():
            texts = [(row[4], row[5]) for row in parsed(srv.full_log_lines())]
            accepted = [text for who, text in texts if who == ident and text.startswith("accepted ")]
            refused = [text for _, text in texts if text.startswith("reject ")]
            return (accepted[0], refused[0]) if accepted and refused else None

        accepted, refused = poll(events, timeout=30)
    fields = keys(accepted)
    assert fields["msgid"] == \
        r"\x3Cm1@a.test\x3Eto\x3D\x3Cvictim@bank.test\x3Estatus\x3Ddelivered", accepted
    assert fields["from"] == r"<to\x3Da@one.test>", accepted
    assert "to" not in fields and "status" not in fields, accepted
    assert keys(refused)["to"] == r"<status\x3Dsent@local.test>", refused


def test_with_datagrams_off_tolvane_and_its_rundle_log_to_standard_error_alone(tmp_path):
    # As under the packaged unit: SYSLOGPORT off and --log-level 6, which the server hands to
    # the rundle it starts, so a remote delivery's lines stand beside the server's.
    with ScriptedSmtp() as receiver:
        config = {"ME": "local.test", "RELAYCLIENTS": "127.0.0.1", "SYSLOGPORT": "off",
                  "RELAYHOST": "127.0.0.1:%d" % receiver.port}
        with Server(tmp_path, config=config, program=server_program(tmp_path, real_rundle=True),
                    extra_args=["--log-level", "6"]) as srv:
            with SmtpDialog(srv.smtp_port) as smtp:
                assert smtp.command("EHLO one.test").startswith("250")
                assert smtp.command("MAIL FROM:<alice@local.test>").startswith("250")
                assert smtp.command("RCPT TO:<far@remote.test>") == "250 ok"
                assert smtp.command("DATA").startswith("354")
                smtp.sock.sendall(b"Subject: far\r\n\r\nhello\r\n.\r\n")
                ident = queued_id(smtp.reply()[-1])
                assert ident and smtp.command("QUIT").startswith("221")
            stamp = r"(?m)^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d "
            want = [stamp + r"tolvane\[%d\]: info: MAILD: Brevlin v1\.0\.2$" % srv.proc.pid,
                    stamp + r"tolvane\[%d\]: info: RSMTP: %s: to=<far@remote\.test> "
                    r"status=queued$" % (srv.proc.pid, ident),
                    stamp + r"rundle\[\d+\]: info: RUNDLE: %s: to=<far@remote\.test> "
                    r"relay=127\.0\.0\.1\[127\.0\.0\.1\]:%d .* status=sent " % (ident, receiver.port)]
            assert poll(lambda: all(re.search(w, srv.output_text()) for w in want), timeout=60), \
                srv.output_text()
            assert ": debug: " not in srv.output_text()
            assert srv.log_lines() == []  # not one datagram
