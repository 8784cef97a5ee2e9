"""rundle against real components on loopback: dnsmasq serves the MX and address records
of the test domains, and a second tolvane or a scripted SMTP server receives. Bounces are
stored by the server's delivery code inside rundle: in a local sender's mailbox, or queued
and sent on like any message."""
import base64
import email
import email.policy
import os
import re
import smtplib
import subprocess
import time

import pytest

from brevlin import Server, SyslogCapture, free_port, poll, server_program
from rundle_support import (NameServer, ScriptedSmtp, bare_root, queue_files, run_rundle,
                            server_without_rundle, write_entry)

# With its own Date and Message-ID: the server adds either to a logged-in user's message
# that lacks it, and this message must arrive exactly as sent.
MESSAGE = (b"From: alice@local.test\r\nTo: bob@remote.test, carol@remote.test\r\n"
           b"Subject: hello\r\nDate: Fri, 18 Dec 2026 05:10:10 +0000\r\n"
           b"Message-ID: <hello.1@local.test>\r\n"
           b"\r\nfirst line\r\n.leading dot\r\nlast line\r\n")


def mailbox(srv, user):
    """The messages in a mailbox as POP3 lists them: a copy still being written (under a
    hidden ".~" name until its rename) is not one yet."""
    folder = srv.path("\\tolvane\\local\\%s\\" % user)
    if not folder.exists():
        return []
    return sorted(p for p in folder.iterdir() if not p.name.startswith(".~"))


@pytest.fixture
def dns():
    with NameServer(mx=[("remote.test", "mx.remote.test", 10)],
                    hosts=[("mx.remote.test", "127.0.0.1")]) as ns:
        yield ns


def test_message_queued_by_the_server_arrives_byte_for_byte(tmp_path, dns):
    with Server(tmp_path / "receiver", config={"ME": "remote.test"},
                users={"bob": "x", "carol": "y"}) as receiver:
        config = {"ME": "local.test", "UseSMTPAuthPlain": "Yes", "POPBEFORESMTP": "Off",
                  "DNSSERVER": dns.address, "REMOTESMTPPORT": str(receiver.smtp_port)}
        # The server starts rundle itself, after the message and at its send round.
        with Server(tmp_path / "sender", config=config, users={"alice": "pw"},
                    program=server_program(tmp_path / "sender", real_rundle=True)) as sender:
            with smtplib.SMTP("127.0.0.1", sender.smtp_port, timeout=30) as client:
                client.login("alice", "pw")
                client.sendmail("alice@local.test", ["bob@remote.test", "carol@remote.test"],
                                MESSAGE)
            for user in ("bob", "carol"):
                files = poll(lambda: mailbox(receiver, user), timeout=60)
                assert len(files) == 1, user
                lines = files[0].read_bytes().split(b"\r\n")
                assert lines[0] == b"Return-Path: <alice@local.test>"
                assert lines[1].startswith(b"Received: from ") and lines[2].startswith(b"    by remote.test with ESMTP id ")
                # The sender's own trace lines follow, then the message exactly as sent.
                assert lines[3].startswith(b"Received: from ") and lines[4].startswith(b"    by local.test with ESMTPA id ")
                assert b"\r\n".join(lines[5:]) == MESSAGE
            assert poll(lambda: queue_files(sender.root) == [], timeout=60), queue_files(sender.root)
            for user in ("bob", "carol"):
                line = sender.wait_log("delivered to (%s@remote.test) via remote.test" % user)
                assert line.startswith("<22>") and "RUNDLE: " in line


def test_mail_hosts_are_tried_in_order_of_preference(tmp_path):
    # 127.0.0.3 takes no connection; of the two that do, the lower preference wins.
    # One port on two addresses: a reserved number, so neither bind can find it taken.
    port = free_port()
    best = ScriptedSmtp(host="127.0.0.2", port=port)
    worse = ScriptedSmtp(host="127.0.0.1", port=port)
    records = dict(mx=[("pref.test", "dead.pref.test", 5), ("pref.test", "b.pref.test", 10),
                       ("pref.test", "a.pref.test", 20)],
                   hosts=[("dead.pref.test", "127.0.0.3"), ("b.pref.test", "127.0.0.2"),
                          ("a.pref.test", "127.0.0.1"), ("nomx.test", "127.0.0.1")])
    with best, worse, NameServer(**records) as ns:
        root = bare_root(tmp_path, {"DNSSERVER": ns.address, "REMOTESMTPPORT": best.port})
        queue = root / "tolvane" / "queue"
        write_entry(queue, "m1.txt", "a@local.test", ["x@pref.test"], b"one\r\n")
        # Without an MX record the domain's own address takes the mail.
        write_entry(queue, "m2.txt", "a@local.test", ["y@nomx.test"], b"two\r\n")
        assert run_rundle(root).returncode == 0
        assert [m[1] for m in best.messages] == [["x@pref.test"]]
        assert [m[1] for m in worse.messages] == [["y@nomx.test"]]
        assert queue_files(root) == []


def test_temporary_failure_is_retried_later(tmp_path, dns):
    remote = ScriptedSmtp(rcpt={"bob@remote.test": "451 4.2.1 mailbox busy"})
    with remote:
        root = bare_root(tmp_path, {"DNSSERVER": dns.address, "REMOTESMTPPORT": remote.port,
                                    "RETRYINTERVAL": "3600"})
        queue = root / "tolvane" / "queue"
        write_entry(queue, "t.txt", "alice@local.test", ["bob@remote.test"], b"body\r\n")
        before = int(time.time())
        assert run_rundle(root).returncode == 0
        assert remote.messages == [] and remote.connections == 1
        state = dict(line.split(" ", 1) for line in
                     (queue / "t.txt.state").read_text().splitlines())
        assert int(state["next"]) >= before + 3600 and state["attempts"] == "1"
        assert "451 4.2.1 mailbox busy" in state["last:bob@remote.test"]

        # Not due yet: nothing is tried, also when the server names the message.
        assert run_rundle(root, "\\tolvane\\tmp\\t.txt").returncode == 0
        assert remote.connections == 1

        # Once due, the next run delivers and clears the entry.
        text = (queue / "t.txt.state").read_text().replace("next " + state["next"].strip(), "next 0")
        (queue / "t.txt.state").write_text(text)
        remote.rcpt.clear()
        assert run_rundle(root).returncode == 0
        assert [m[1] for m in remote.messages] == [["bob@remote.test"]]
        assert queue_files(root) == []


def bounce_root(tmp_path, dns, remote, users=("alice", "postmaster"), **extra):
    """A device root with mailboxes and no server: a bounce that went through an SMTP port
    would find nobody there."""
    config = {"ME": "local.test", "DNSSERVER": dns.address,
              "REMOTESMTPPORT": str(remote.port)}
    config.update(extra)
    root = bare_root(tmp_path, config)
    for user in users:
        (root / "tolvane" / "local" / user).mkdir()
    return root


def letters_in(root, user):
    folder = root / "tolvane" / "local" / user
    return sorted(p for p in folder.iterdir() if not p.name.startswith(".~"))


def test_refused_recipient_bounces_once_to_the_sender(tmp_path, dns):
    remote = ScriptedSmtp(rcpt={"bob@remote.test": "550 5.1.1 no such user here"})
    with remote:
        root = bounce_root(tmp_path, dns, remote)
        # bob is refused by his server; nowhere.test does not exist in DNS.
        write_entry(root / "tolvane" / "queue", "p.txt", "alice@local.test",
                    ["bob@remote.test", "carol@remote.test", "ghost@nowhere.test"],
                    b"Subject: the original\r\n\r\nbody\r\n")
        runs = [run_rundle(root, "--log-level", "6") for _ in range(2)]  # the second: no bounce
        assert [r.returncode for r in runs] == [0, 0], runs[0].stderr
        assert [m[1] for m in remote.messages] == [["carol@remote.test"]]
        letters = letters_in(root, "alice")
        assert len(letters) == 1
        logged = b"bounce for (alice@local.test) delivered as %s." % letters[0].name.encode()
        assert logged in runs[0].stderr and b"bounce for (" not in runs[1].stderr
        lines = letters[0].read_bytes().decode("latin-1").split("\r\n")
        assert lines[0] == "Return-Path: <>"
        assert lines[1].startswith("Received: by local.test (rundle); ")
        assert lines[2] == "From: Mail Delivery System <MAILER-DAEMON@local.test>"
        text = "\r\n".join(lines)
        assert "<bob@remote.test>" in text and "550 5.1.1 no such user here" in text
        assert "<ghost@nowhere.test>" in text and "not found (nowhere.test)" in text
        assert "carol@remote.test>\r\n    " not in text
        assert "Subject: the original" in text
        assert queue_files(root) == []
        assert letters_in(root, "postmaster") == []

        # A delivery status notification (RFC 3464) as a mail reader parses it.
        dsn = email.message_from_bytes(letters[0].read_bytes(), policy=email.policy.default)
        assert dsn.get_content_type() == "multipart/report"
        assert dsn.get_param("report-type") == "delivery-status"
        assert dsn["Auto-Submitted"] == "auto-generated"
        assert re.fullmatch(r"<[^@<>]+@local\.test>", dsn["Message-ID"]), dsn["Message-ID"]
        assert dsn["Date"].datetime is not None
        words, report, returned = dsn.get_payload()
        assert words.get_content_type() == "text/plain"
        assert "could not be delivered" in words.get_content()
        assert report.get_content_type() == "message/delivery-status"
        per_message, *per_recipient = report.get_payload()
        assert per_message["Reporting-MTA"] == "dns; local.test"
        assert per_message["Arrival-Date"]
        got = {r["Final-Recipient"]: r for r in per_recipient}
        assert sorted(got) == ["rfc822; bob@remote.test", "rfc822; ghost@nowhere.test"]
        bob, ghost = got["rfc822; bob@remote.test"], got["rfc822; ghost@nowhere.test"]
        assert (bob["Action"], bob["Status"]) == ("failed", "5.1.1")
        assert bob["Remote-MTA"] == "dns; remote.test"
        assert bob["Diagnostic-Code"] == "smtp; 550 5.1.1 no such user here"
        assert (ghost["Action"], ghost["Status"], ghost["Remote-MTA"]) == ("failed", "5.4.4", None)
        assert returned.get_content_type() == "text/rfc822-headers"
        assert "Subject: the original" in returned.get_payload()


def test_null_sender_never_bounces(tmp_path, dns):
    remote = ScriptedSmtp(rcpt={"bob@remote.test": "550 no"})
    with remote:
        root = bounce_root(tmp_path, dns, remote)
        write_entry(root / "tolvane" / "queue", "n.txt", "", ["bob@remote.test"], b"x\r\n")
        done = run_rundle(root, "--log-level", "6")
        assert done.returncode == 0, done.stderr
        assert b"no bounce for the null sender, recipient dropped (bob@remote.test)." in done.stderr
        assert queue_files(root) == []
        assert all(not letters_in(root, u) for u in ("alice", "postmaster"))
        assert b"bounce for (" not in done.stderr


def test_expired_entry_bounces_with_the_last_reply(tmp_path, dns):
    remote = ScriptedSmtp(rcpt={"bob@remote.test": "452 4.3.1 out of room"})
    with remote:
        root = bounce_root(tmp_path, dns, remote, QUEUELIFETIME="600")
        copy = write_entry(root / "tolvane" / "queue", "e.txt", "alice@local.test",
                           ["bob@remote.test"], b"x\r\n")
        assert run_rundle(root).returncode == 0
        assert remote.connections == 1 and letters_in(root, "alice") == []
        # The message grows older than QUEUELIFETIME: the next run gives it up.
        then = time.time() - 601
        os.utime(copy, (then, then))
        for _ in range(2):
            assert run_rundle(root).returncode == 0
        assert remote.connections == 1
        letters = letters_in(root, "alice")
        assert len(letters) == 1
        text = letters[0].read_bytes().decode("latin-1")
        assert "<bob@remote.test>" in text and "452 4.3.1 out of room" in text
        assert queue_files(root) == []


@pytest.fixture
def two_domains():
    """remote.test and outside.test, each with a scripted mail host of its own (one port on
    two addresses): remote.test refuses bob, outside.test takes what it is not told to
    refuse."""
    port = free_port()  # a reserved number, so neither bind can find it taken
    remote = ScriptedSmtp(host="127.0.0.1", port=port,
                          rcpt={"bob@remote.test": "550 5.1.1 no such user here"})
    outside = ScriptedSmtp(host="127.0.0.2", port=port)
    records = dict(mx=[("remote.test", "mx.remote.test", 10),
                       ("outside.test", "mx.outside.test", 10)],
                   hosts=[("mx.remote.test", "127.0.0.1"), ("mx.outside.test", "127.0.0.2")])
    with remote, outside, NameServer(**records) as ns:
        yield ns, remote, outside


def test_bounce_for_a_sender_behind_a_forwarding_alias_reaches_the_senders_domain(
        tmp_path, two_domains):
    ns, remote, outside = two_domains
    # This machine's own address may not relay: a bounce handed to the SMTP port would be
    # refused there. The server starts rundle itself once the message is queued.
    config = {"ME": "local.test", "DNSSERVER": ns.address, "REMOTESMTPPORT": str(remote.port),
              "RELAYCLIENTS": "192.0.2.1", "POPBEFORESMTP": "Off"}
    with Server(tmp_path, config=config, users={"postmaster": "pm"},
                program=server_program(tmp_path, real_rundle=True)) as srv:
        # alice forwards to bob, who has left remote.test.
        srv.path("\\tolvane\\local\\alice").write_bytes(b"bob@remote.test\r\n")
        with smtplib.SMTP("127.0.0.1", srv.smtp_port, timeout=30) as client:
            # Mail from outside is checked: it needs a From field to be taken at all.
            client.sendmail("carol@outside.test", ["alice@local.test"],
                            b"From: carol@outside.test\r\nSubject: for alice\r\n\r\nbody\r\n")
        assert poll(lambda: outside.messages, timeout=90), srv.log_lines()
        srv.wait_log("bounce for (carol@outside.test) queued as ")
        srv.wait_log("delivered to (carol@outside.test) via outside.test")
        [(sender, rcpts, data)] = outside.messages
        assert (sender, rcpts) == ("", ["carol@outside.test"])
        text = data.decode("latin-1")
        # The trace line rundle wrote travels on; the Return-Path (the envelope) does not.
        assert text.startswith("Received: by local.test (rundle); ")
        assert "To: <carol@outside.test>\r\n" in text
        assert "<bob@remote.test>\r\n    550 5.1.1 no such user here" in text
        assert "Subject: for alice" in text
        assert remote.messages == []
        assert poll(lambda: [f for f in queue_files(srv.root) if not f.endswith(".lock")] == [],
                    timeout=60), queue_files(srv.root)
        # No refusal on the way: a 530 reply, not the digits inside a port, time or queue id.
        assert not any("dropped" in line or re.search(r"(?<![\d.:])530 ", line)
                       for line in srv.log_lines())


def test_a_deferred_bounce_stays_queued_and_expires_without_a_bounce(tmp_path, two_domains):
    ns, remote, outside = two_domains
    outside.rcpt["carol@outside.test"] = "451 4.3.0 try again later"
    root = bounce_root(tmp_path, ns, remote, users=("postmaster",), QUEUELIFETIME="600",
                       RETRYINTERVAL="3600")
    queue = root / "tolvane" / "queue"
    write_entry(queue, "o.txt", "carol@outside.test", ["bob@remote.test"],
                b"Subject: hi\r\n\r\nbody\r\n")
    done = run_rundle(root, "--log-level", "6")
    assert done.returncode == 0, done.stderr
    found = re.search(rb"bounce for \(carol@outside\.test\) queued as (\S+\.txt)\.\n", done.stderr)
    assert found, done.stderr
    name = found.group(1).decode()
    # Tried in the same run, deferred: the bounce waits as an entry of its own with the
    # reply, and the original entry is done.
    assert outside.connections == 1 and outside.messages == []
    assert b"delivery to (carol@outside.test) deferred: 451 4.3.0 try again later" in done.stderr
    assert [f for f in queue_files(root) if not f.endswith(".lock")] == \
        [name, name + ".state", "index/" + name]
    assert (queue / "index" / name).read_bytes() == b"carol@outside.test\r\n"
    assert (queue / name).read_bytes().startswith(
        b"Return-Path: <>\r\nReceived: by local.test (rundle); ")
    state = dict(state_table(queue / (name + ".state")))
    assert state["attempts"] == "1"
    assert state["last:carol@outside.test"].startswith("451 4.3.0 try again later")
    assert "last error: 451 4.3.0 try again later" in run_rundle(root, "--list").stdout.decode()

    # Past QUEUELIFETIME the bounce is given up with its last reply; from the null sender
    # nothing answers it.
    then = time.time() - 601
    os.utime(queue / name, (then, then))
    done = run_rundle(root, "--log-level", "6")
    assert done.returncode == 0, done.stderr
    assert (b"delivery to (carol@outside.test) expired: not delivered within 600 seconds; "
            b"last reply: 451 4.3.0 try again later") in done.stderr
    assert b"no bounce for the null sender, recipient dropped (carol@outside.test)." in done.stderr
    assert b"bounce for (" not in done.stderr
    assert queue_files(root) == []
    assert outside.connections == 1 and outside.messages == [] and remote.messages == []
    assert letters_in(root, "postmaster") == []


def test_a_bounce_that_cannot_be_stored_is_kept_for_the_next_run(tmp_path, dns):
    remote = ScriptedSmtp(rcpt={"bob@remote.test": "550 5.1.1 no such user here"})
    with remote:
        # The spool folder of TMPDIR is missing, as when the disk cannot take a file.
        root = bounce_root(tmp_path, dns, remote, TMPDIR="\\tolvane\\spool\\")
        queue = root / "tolvane" / "queue"
        write_entry(queue, "f.txt", "alice@local.test", ["bob@remote.test"], b"x\r\n")
        done = run_rundle(root)
        assert done.returncode == 0, done.stderr
        assert (b"bounce for (alice@local.test) cannot be stored, kept for the next run: "
                b"no message file can be made in TMPDIR (\\tolvane\\spool\\)") in done.stderr
        assert (queue / "index" / "f.txt").read_bytes() == b"bob@remote.test\r\n"
        state = dict(state_table(queue / "f.txt.state"))
        assert state["failed:bob@remote.test"].startswith("550 5.1.1 no such user here")
        assert letters_in(root, "alice") == []
        listed = run_rundle(root, "--list").stdout.decode()
        assert "refused, bounce due: 550 5.1.1 no such user here" in listed

        # Mended: the next run stores the bounce without asking bob's host again.
        (root / "tolvane" / "spool").mkdir()
        assert run_rundle(root).returncode == 0
        assert remote.connections == 1
        [letter] = letters_in(root, "alice")
        assert b"550 5.1.1 no such user here" in letter.read_bytes()
        assert queue_files(root) == []


def test_a_bounce_for_a_local_sender_without_a_mailbox_goes_to_the_postmaster(tmp_path, dns):
    remote = ScriptedSmtp(rcpt={"bob@remote.test": "550 5.1.1 no such user here"})
    with remote:
        root = bounce_root(tmp_path, dns, remote)
        write_entry(root / "tolvane" / "queue", "g.txt", "gone@local.test", ["bob@remote.test"],
                    b"x\r\n")
        done = run_rundle(root, "--log-level", "6")
        assert done.returncode == 0, done.stderr
        [letter] = letters_in(root, "postmaster")
        assert b"bounce for (gone@local.test) has no mailbox, given to the postmaster as %s." \
            % letter.name.encode() in done.stderr
        text = letter.read_bytes()
        assert text.startswith(b"Return-Path: <>\r\n") and b"To: <gone@local.test>\r\n" in text
        assert queue_files(root) == [] and letters_in(root, "alice") == []


def test_two_copies_send_each_message_once(tmp_path, dns):
    with ScriptedSmtp() as remote:
        root = bare_root(tmp_path, {"DNSSERVER": dns.address, "REMOTESMTPPORT": remote.port})
        queue = root / "tolvane" / "queue"
        for i in range(50):
            write_entry(queue, "%03d.txt" % i, "alice@local.test", ["bob@remote.test"],
                        b"message %d\r\n" % i)
        env = dict(os.environ, TOLVANE_ROOT=str(root))
        copies = [subprocess.Popen([str(run_rundle.__globals__["RUNDLE"])], env=env,
                                   stdin=subprocess.DEVNULL) for _ in range(2)]
        for p in copies:
            assert p.wait(timeout=300) == 0
        bodies = sorted(m[2].split(b"\r\n")[2] for m in remote.messages)
        assert bodies == sorted(b"message %d" % i for i in range(50))
        assert queue_files(root) == []


def test_line_ends_and_dots_reach_the_next_server_in_smtp_form(tmp_path, dns):
    with ScriptedSmtp() as remote:
        root = bare_root(tmp_path, {"DNSSERVER": dns.address, "REMOTESMTPPORT": remote.port})
        write_entry(root / "tolvane" / "queue", "d.txt", "a@local.test", ["b@remote.test"],
                    b"Subject: ends\r\n\r\nbare\nlf\r\n.\r\n..two\rcr alone\r\nno end")
        assert run_rundle(root).returncode == 0
        assert len(remote.messages) == 1
        data = remote.messages[0][2]
        # The two trace lines the server wrote travel on; the Return-Path does not.
        assert data.startswith(b"Received: from unknown(127.0.0.1)\r\n    by local.test; ")
        assert data.split(b"\r\n", 2)[2] == (b"Subject: ends\r\n\r\nbare\r\nlf\r\n..\r\n"
                                              b"...two\r\ncr alone\r\nno end\r\n")


def test_relay_host_takes_everything_with_a_login(tmp_path):
    capture = SyslogCapture()
    with ScriptedSmtp(auth=True) as relay:
        root = bare_root(tmp_path, {"RELAYHOST": "127.0.0.1:%d" % relay.port,
                                    "RELAYUSER": "homeuser", "RELAYPASSWORD": "s3cret-pw",
                                    "RELAYTLS": "No",  # the scripted relay has no TLS
                                    "SYSLOGPORT": capture.port,
                                    "DNSSERVER": "127.0.0.1:9"})  # never asked
        queue = root / "tolvane" / "queue"
        write_entry(queue, "r.txt", "a@local.test", ["x@one.test", "y@two.test"], b"hi\r\n")
        assert run_rundle(root).returncode == 0
        assert [sorted(m[1]) for m in relay.messages] == [["x@one.test", "y@two.test"]]
        assert len(relay.auth_lines) == 1
        mechanism, _, blob = relay.auth_lines[0].partition(" ")[2].partition(" ")
        assert mechanism == "PLAIN" and base64.b64decode(blob) == b"\0homeuser\0s3cret-pw"
        capture.wait_for("delivered to (y@two.test)")
        secret_forms = ("s3cret-pw", blob, base64.b64encode(b"s3cret-pw").decode())
        assert not any(s in line for line in capture.snapshot() for s in secret_forms)
        assert queue_files(root) == []
    capture.close()


def state_table(path):
    """The retry state's lines as (key, value) pairs, checked to be one line each."""
    data = path.read_bytes()
    assert data.endswith(b"\r\n")
    pairs = []
    for line in data[:-2].split(b"\r\n"):
        assert all(32 <= b < 127 for b in line), line
        key, _, value = line.decode().partition(" ")
        pairs.append((key, value))
    return pairs


def only_printable_lines(text):
    return all(b == 10 or 32 <= b < 127 for b in text)


@pytest.mark.parametrize("reply", [
    b"451 busy\rfailed:boss@greylist.test injected\x1b[31m",
    # Continuation lines, each with its own attempt at a key, a terminal escape and C1 bytes.
    b"451-busy\r\n451-\rfailed:boss@greylist.test injected\rnext 0\rattempts 0\r\n"
    b"451 \x1b]0;owned\x07later \x9b2J\x7f",
], ids=["one line", "continuation lines"])
def test_a_reply_cannot_rewrite_the_retry_state_or_reach_the_terminal(tmp_path, reply):
    remote = ScriptedSmtp(rcpt={"bob@greylist.test": reply,
                                "boss@greylist.test": "451 4.7.1 greylisted, try later"})
    records = dict(mx=[("greylist.test", "mx.greylist.test", 10)],
                   hosts=[("mx.greylist.test", "127.0.0.1")])
    with remote, NameServer(**records) as ns:
        root = bare_root(tmp_path, {"DNSSERVER": ns.address, "REMOTESMTPPORT": remote.port,
                                    "RETRYINTERVAL": "3600"})
        queue = root / "tolvane" / "queue"
        write_entry(queue, "g.txt", "alice@local.test", ["bob@greylist.test", "boss@greylist.test"],
                    b"Subject: grey\r\n\r\nbody\r\n")
        before = int(time.time())
        done = run_rundle(root, "--log-level", "7")
        assert done.returncode == 0, done.stderr
        assert only_printable_lines(done.stderr), done.stderr
        assert b"<- 451 " in done.stderr  # the reply lines were logged, made printable

        state = state_table(queue / "g.txt.state")
        assert sorted(k for k, _ in state) == ["attempts", "last:bob@greylist.test",
                                               "last:boss@greylist.test", "next"]
        values = dict(state)
        assert values["attempts"] == "1" and int(values["next"]) >= before + 3600
        assert "failed:boss@greylist.test injected" in values["last:bob@greylist.test"]

        listed = run_rundle(root, "--list")
        assert listed.returncode == 0 and only_printable_lines(listed.stdout), listed.stdout
        line = next(l for l in listed.stdout.decode().splitlines() if "bob@greylist.test" in l)
        assert "last error: 451" in line and "?failed:boss@greylist.test injected?" in line
        assert "refused" not in listed.stdout.decode()

        # boss was not refused by anyone: once due, both are tried again and delivered.
        (queue / "g.txt.state").write_bytes(b"next 0\r\n")
        remote.rcpt.clear()
        assert run_rundle(root).returncode == 0
        assert sorted(r for m in remote.messages for r in m[1]) == ["bob@greylist.test",
                                                                   "boss@greylist.test"]
        assert queue_files(root) == []


def test_a_host_that_drips_its_greeting_holds_only_its_own_mail_for_one_time_out(tmp_path):
    # 30 greeting lines a second apart: every line comes within REMOTESMTPTIMEOUT, the
    # greeting (30 s) does not. Three messages wait for that host, one for another domain.
    # One port on two addresses: a reserved number, so neither bind can find it taken.
    port = free_port()
    slow = ScriptedSmtp(host="127.0.0.6", port=port,
                        greeting=["220-still greeting"] * 29 + ["220 ready"], greeting_gap=1.0)
    fast = ScriptedSmtp(host="127.0.0.7", port=port)
    records = dict(mx=[("slow.test", "mx.slow.test", 10), ("fast.test", "mx.fast.test", 10)],
                   hosts=[("mx.slow.test", "127.0.0.6"), ("mx.fast.test", "127.0.0.7")])
    with slow, fast, NameServer(**records) as ns:
        root = bare_root(tmp_path, {"DNSSERVER": ns.address, "REMOTESMTPPORT": slow.port,
                                    "REMOTESMTPTIMEOUT": "3", "RETRYINTERVAL": "3600"})
        queue = root / "tolvane" / "queue"
        for name in ("a1.txt", "a2.txt", "a3.txt"):  # worked on first (name order)
            write_entry(queue, name, "alice@local.test", ["bob@slow.test"], b"slow\r\n")
        write_entry(queue, "b1.txt", "alice@local.test", ["carol@fast.test"], b"fast\r\n")
        started = time.monotonic()
        done = run_rundle(root)
        took = time.monotonic() - started
        print("run with a dripping greeting took %.1f s" % took)
        assert done.returncode == 0, done.stderr
        # A deadline per line would have waited for the whole drip, once per message.
        assert took < 20, took
        assert [m[1] for m in fast.messages] == [["carol@fast.test"]]
        assert slow.connections == 1  # the later entries of the slow host were not tried
        assert [f for f in queue_files(root) if f.startswith("index/")] == \
            ["index/a1.txt", "index/a2.txt", "index/a3.txt"]
        listed = run_rundle(root, "--list").stdout.decode()
        assert "last error: no reply from 127.0.0.6:%d in time" % slow.port in listed
        assert listed.count("last error: not tried: slow.test timed out earlier in this run") == 2
