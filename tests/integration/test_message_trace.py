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

    tolvane = [row for row in rows if row[1] == "MAILD" and row[2] == server_pid]
    # One counter for the whole process, whichever thread sent: every number once, in order.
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
