"""rundle's conversations: several at once, one carrying message after message to its
destination, PIPELINING with each reply applied to its own command, a connection lost in
the middle of a group or right after a taken message, a host that takes only a few messages
per connection, two destinations served at once, a copy killed in the middle, a receiver that
breaks the protocol, and the event lines of each attempt, bounce and removal. A scripted receiver on loopback is the relay host or the MX host of a
dnsmasq on loopback."""
import os
import re
import subprocess
import threading
import time

import pytest

from rundle_support import (RUNDLE, NameServer, ScriptedSmtp, bare_root, queue_files, run_rundle,
                            write_entry)

# An attempt line of the log contract, found anywhere in a line of standard error.
ATTEMPT = re.compile(r"(?:^|: )([0-9a-f]{8}-\d{8}-\d{6}-\d{3}): to=<([^>]*)> relay=(\S+) "
                     r"delay=(\d+\.\d\d) tls=(\S+) status=(sent|deferred|bounced) \((.*)\)$")


def entry_name(i):
    return "%08x-20260101-000000-%03d.txt" % (0xabc000 + i, i % 1000)


def relay_root(tmp_path, relay, **extra):
    config = {"ME": "local.test", "RELAYHOST": "127.0.0.1:%d" % relay.port,
              "DNSSERVER": "127.0.0.1:9",  # never asked
              "RETRYINTERVAL": "3600"}
    config.update(extra)
    root = bare_root(tmp_path, config)
    for user in ("alice", "postmaster"):
        (root / "tolvane" / "local" / user).mkdir()
    return root


def fill(root, count, domains=5):
    queue = root / "tolvane" / "queue"
    for i in range(count):
        write_entry(queue, entry_name(i), "alice@local.test", ["r%d@d%d.test" % (i, i % domains)],
                    b"Subject: %d\r\n\r\nbody %d\r\n" % (i, i))


def bodies(receiver):
    return sorted(m[2].split(b"\r\n")[-2] for m in receiver.messages)


def attempts(stderr):
    return [ATTEMPT.search(line).groups() for line in stderr.decode().splitlines()
            if ATTEMPT.search(line)]


@pytest.mark.parametrize("pipelining, settings, reused", [
    (True, {}, True),
    (False, {}, True),
    (True, {"REMOTECONCURRENCY": "1"}, True),
    (True, {"REMOTEMESSAGESPERCONNECTION": "1"}, False),
], ids=["pipelining", "one by one", "one conversation", "no reuse"])
def test_every_message_arrives_once_over_fewer_connections(tmp_path, pipelining, settings, reused):
    with ScriptedSmtp(pipelining=pipelining) as relay:
        root = relay_root(tmp_path, relay, **settings)
        fill(root, 40)
        done = run_rundle(root)
        assert done.returncode == 0, done.stderr
        assert bodies(relay) == sorted(b"body %d" % i for i in range(40))
        assert queue_files(root) == []
        if reused:
            assert relay.connections < 40
            # Each message after the first of a connection followed a completed one: no RSET.
            assert relay.resets == 0
        else:
            assert relay.connections == 40
        assert relay.pipelined == (relay.mail_commands if pipelining else 0)
        if settings.get("REMOTECONCURRENCY") == "1":
            assert relay.connections == 1


def test_refused_recipients_of_a_pipelined_group_bounce_alone(tmp_path):
    relay = ScriptedSmtp(pipelining=True, rcpt={"bob@remote.test": "550 5.1.1 no such user",
                                                "dan@remote.test": "451 4.2.1 mailbox busy",
                                                "eve@remote.test": "550 5.1.1 gone too"})
    with relay:
        root = relay_root(tmp_path, relay, REMOTECONCURRENCY="1")
        queue = root / "tolvane" / "queue"
        write_entry(queue, entry_name(1), "alice@local.test",
                    ["bob@remote.test", "carol@remote.test", "dan@remote.test"],
                    b"Subject: mixed\r\n\r\nmixed\r\n")
        # No recipient taken: the server refuses DATA, and the transaction left open is
        # reset before the next message on the same connection.
        write_entry(queue, entry_name(2), "alice@local.test", ["eve@remote.test"],
                    b"Subject: none\r\n\r\nnone\r\n")
        write_entry(queue, entry_name(3), "alice@local.test", ["frank@remote.test"],
                    b"Subject: after\r\n\r\nafter\r\n")
        done = run_rundle(root, "--log-level", "6")
        assert done.returncode == 0, done.stderr
        assert [(m[1], m[2].split(b"\r\n")[-2]) for m in relay.messages] == \
            [(["carol@remote.test"], b"mixed"), (["frank@remote.test"], b"after")]
        assert relay.connections == 1 and relay.resets == 1
        assert relay.pipelined == relay.mail_commands == 3

        letters = sorted((root / "tolvane" / "local" / "alice").iterdir())
        assert len(letters) == 2
        texts = [p.read_bytes().decode("latin-1") for p in letters]
        assert sum("<bob@remote.test>" in t for t in texts) == 1
        assert sum("<eve@remote.test>" in t for t in texts) == 1
        assert not any("carol@" in t or "dan@" in t or "frank@" in t for t in texts)
        # Only dan waits, with his reply.
        assert (queue / "index" / entry_name(1)).read_bytes() == b"dan@remote.test\r\n"
        state = (queue / (entry_name(1) + ".state")).read_text()
        assert "last:dan@remote.test 451 4.2.1 mailbox busy" in state
        assert [f for f in queue_files(root) if not f.endswith(".lock")] == \
            sorted([entry_name(1), entry_name(1) + ".state", "index/" + entry_name(1)])


def test_a_connection_lost_in_the_middle_of_a_group_defers_and_loses_nothing(tmp_path):
    relay = ScriptedSmtp(pipelining=True)
    relay.drop_at = "drop@remote.test"
    with relay:
        root = relay_root(tmp_path, relay, REMOTECONCURRENCY="1")
        queue = root / "tolvane" / "queue"
        fill(root, 6, domains=1)
        # The fourth message in name order: its group is cut after the first RCPT reply.
        write_entry(queue, entry_name(3), "alice@local.test",
                    ["first@remote.test", "drop@remote.test", "last@remote.test"],
                    b"Subject: cut\r\n\r\ncut\r\n")
        done = run_rundle(root, "--log-level", "6")
        assert done.returncode == 0, done.stderr
        assert bodies(relay) == sorted(b"body %d" % i for i in (0, 1, 2, 4, 5))
        assert relay.connections == 2  # the rest went on a new connection
        assert sorted((queue / "index" / entry_name(3)).read_bytes().split()) == \
            [b"drop@remote.test", b"first@remote.test", b"last@remote.test"]
        lines = [a for a in attempts(done.stderr) if a[0] == entry_name(3)[:-4]]
        assert sorted(a[1] for a in lines) == ["drop@remote.test", "first@remote.test",
                                               "last@remote.test"]
        assert {a[5] for a in lines} == {"deferred"}
        assert all("lost" in a[6] for a in lines), lines

        # Once due again and with the host mended, the three get it once each.
        (queue / (entry_name(3) + ".state")).write_bytes(b"next 0\r\n")
        relay.drop_at = None
        assert run_rundle(root).returncode == 0
        assert [sorted(m[1]) for m in relay.messages if m[2].endswith(b"cut\r\n")] == \
            [["drop@remote.test", "first@remote.test", "last@remote.test"]]
        assert len(relay.messages) == 6
        assert queue_files(root) == []


def test_event_lines_of_attempts_bounces_and_removals(tmp_path):
    remote = ScriptedSmtp(pipelining=True, rcpt={"bob@remote.test": "550 5.1.1 no such user",
                                                 "dan@remote.test": "451 4.2.1 busy"})
    records = dict(mx=[("remote.test", "mx.remote.test", 10)],
                   hosts=[("mx.remote.test", "127.0.0.1")])
    with remote, NameServer(**records) as ns:
        root = bare_root(tmp_path, {"ME": "local.test", "DNSSERVER": ns.address,
                                    "REMOTESMTPPORT": remote.port, "RETRYINTERVAL": "3600"})
        (root / "tolvane" / "local" / "alice").mkdir()
        queue = root / "tolvane" / "queue"
        write_entry(queue, entry_name(7), "alice@local.test",
                    ["bob@remote.test", "carol@remote.test", "dan@remote.test",
                     "ghost@nowhere.test"], b"Subject: events\r\n\r\nx\r\n")
        write_entry(queue, entry_name(8), "alice@local.test", ["erin@remote.test"], b"y\r\n")
        done = run_rundle(root, "--log-level", "6")
        assert done.returncode == 0, done.stderr
        relay = "remote.test[127.0.0.1]:%d" % remote.port
        found = {(a[0], a[1]): a for a in attempts(done.stderr)}
        first, second = entry_name(7)[:-4], entry_name(8)[:-4]
        expected = {
            (first, "carol@remote.test"): (relay, "none", "sent", "250 queued"),
            (first, "bob@remote.test"): (relay, "none", "bounced", "550 5.1.1 no such user"),
            (first, "dan@remote.test"): (relay, "none", "deferred", "451 4.2.1 busy"),
            (first, "ghost@nowhere.test"): ("none", "none", "bounced", "host or domain name not found"),
            (second, "erin@remote.test"): (relay, "none", "sent", "250 queued"),
        }
        assert sorted(found) == sorted(expected)
        for key, (host, tls, status, reply) in expected.items():
            _, _, got_host, delay, got_tls, got_status, got_reply = found[key]
            assert (got_host, got_tls, got_status) == (host, tls, status), found[key]
            assert got_reply.startswith(reply), found[key]
            assert 0 <= float(delay) < 600
        text = done.stderr.decode()
        [letter] = (root / "tolvane" / "local" / "alice").iterdir()
        bounce_id = letter.name[:-4]
        assert re.fullmatch(r"[0-9a-f]{8}-\d{8}-\d{6}-\d{3}", bounce_id), letter.name
        assert re.search(r"(?:^|: )%s: bounce id=%s to=<alice@local\.test>$" % (first, bounce_id),
                         text, re.M)
        # The second entry is done and leaves; the first waits for dan.
        assert re.search(r"(?:^|: )%s: removed$" % second, text, re.M)
        assert not re.search(r"(?:^|: )%s: removed$" % first, text, re.M)
        # Every line about a message starts with its id.
        for line in text.splitlines():
            if "delivered to (" in line or "deferred: " in line or "bounce for (" in line:
                assert re.search(r": (%s|%s): " % (first, second), line), line


def test_each_end_goes_with_the_next_transaction_and_the_last_with_quit(tmp_path):
    with ScriptedSmtp(pipelining=True) as relay:
        root = relay_root(tmp_path, relay, REMOTECONCURRENCY="1")
        fill(root, 5, domains=1)
        done = run_rundle(root)
        assert done.returncode == 0, done.stderr
        assert bodies(relay) == sorted(b"body %d" % i for i in range(5))
        assert relay.connections == 1
        assert relay.ends_pipelined == 5 and relay.quit_pipelined == 1
        assert queue_files(root) == []


# Four messages in name order over one conversation; the end of each goes out with the next
# one's MAIL, RCPT and DATA, so each reply below is read beside the commands that follow it.
@pytest.mark.parametrize("script, sent, bounced, deferred, connections", [
    (dict(end_replies={1: "554 5.6.0 content refused"}), (1, 2, 3), (0,), (), 1),
    (dict(end_replies={1: "452 4.3.1 out of room"}), (1, 2, 3), (), (0,), 1),
    (dict(mail_replies={2: "550 5.7.1 sender refused"}), (0, 2, 3), (1,), (), 1),
    (dict(mail_replies={2: "451 4.3.2 not now"}), (0, 1, 2, 3), (), (), 2),
    # The host takes the second message and is gone before it answers: that message waits
    # (it may then arrive twice, never not at all); the next goes on a new connection.
    (dict(end_replies={2: None}), (0, 2, 3), (), (1,), 2),
], ids=["end refused", "end deferred", "next MAIL refused", "next MAIL deferred",
        "lost after the end"])
def test_replies_to_an_end_sent_with_the_next_transaction(tmp_path, script, sent, bounced,
                                                          deferred, connections):
    with ScriptedSmtp(pipelining=True, **script) as relay:
        root = relay_root(tmp_path, relay, REMOTECONCURRENCY="1")
        fill(root, 4, domains=1)
        lost = None in script.get("end_replies", {}).values()
        done = run_rundle(root, "--log-level", "6")
        assert done.returncode == 0, done.stderr
        assert bodies(relay) == sorted(b"body %d" % i for i in sent + (deferred if lost else ()))
        assert relay.connections == connections
        status = {a[0]: a[5] for a in attempts(done.stderr)}
        for numbers, word in ((sent, "sent"), (bounced, "bounced"), (deferred, "deferred")):
            for i in numbers:
                assert status[entry_name(i)[:-4]] == word, (i, done.stderr.decode())
        left = sorted("index/" + entry_name(i) for i in deferred)
        assert [f for f in queue_files(root) if f.startswith("index/")] == left
        letters = list((root / "tolvane" / "local" / "alice").iterdir())
        assert len(letters) == len(bounced)
        for i in bounced:
            assert "<r%d@d0.test>" % i in letters[0].read_text(errors="replace")
        queue = root / "tolvane" / "queue"
        for i in deferred:
            state = (queue / (entry_name(i) + ".state")).read_text()
            assert "last:r%d@d0.test %s" % (i, "connection to" if lost else "452 4.3.1") in state

        if deferred:
            # Due again, with the host mended: the waiting message goes, once more.
            for i in deferred:
                (queue / (entry_name(i) + ".state")).write_bytes(b"next 0\r\n")
            relay.end_replies, relay.mail_replies = {}, {}
            assert run_rundle(root).returncode == 0
            assert queue_files(root) == []
            assert [m[2].split(b"\r\n")[-2] for m in relay.messages].count(
                b"body %d" % deferred[0]) == (2 if lost else 1)


def run_until_sent(root, runs=4):
    """Runs rundle until the queue is empty, making what waits due again before each
    further run; returns the runs it took."""
    queue = root / "tolvane" / "queue"
    for number in range(1, runs + 1):
        done = run_rundle(root, "--log-level", "6")
        assert done.returncode == 0, done.stderr
        if queue_files(root) == []:
            return number
        for state in queue.glob("*.state"):
            state.write_bytes(b"next 0\r\n")
    raise AssertionError("still queued after %d runs: %s" % (runs, queue_files(root)))


# A host that takes three messages per connection and then says 421: to the next MAIL, or
# on its own right after the reply to the third end.
@pytest.mark.parametrize("pipelining", [True, False], ids=["pipelining", "one by one"])
@pytest.mark.parametrize("after_end", [False, True], ids=["421 to MAIL", "421 after the end"])
def test_a_host_that_takes_three_per_connection_gets_each_message_once(tmp_path, pipelining,
                                                                       after_end):
    relay = ScriptedSmtp(pipelining=pipelining, conversation_limit=3, limit_after_end=after_end)
    with relay:
        root = relay_root(tmp_path, relay, REMOTEHOSTCONCURRENCY="2")
        fill(root, 10)
        run_until_sent(root)
        assert bodies(relay) == sorted(b"body %d" % i for i in range(10))
        per_connection = [relay.taken_on.count(c) for c in set(relay.taken_on)]
        assert max(per_connection) <= 3 and len(per_connection) >= 4, relay.taken_on


@pytest.mark.parametrize("pipelining", [True, False], ids=["pipelining", "one by one"])
def test_a_connection_closed_after_the_second_accepted_end_sends_nothing_twice(tmp_path,
                                                                               pipelining):
    relay = ScriptedSmtp(pipelining=pipelining, close_after_end={2})
    with relay:
        root = relay_root(tmp_path, relay, REMOTECONCURRENCY="1")
        fill(root, 5, domains=1)
        done = run_rundle(root, "--log-level", "6")
        assert done.returncode == 0, done.stderr
        # The first connection carried the first two, taken once each; whatever the run
        # could not send after the loss goes in the next.
        assert [m[2].split(b"\r\n")[-2] for m in relay.messages][:2] == [b"body 0", b"body 1"]
        assert relay.taken_on[:2] == [1, 1] and 1 not in relay.taken_on[2:]
        status = {a[0]: a[5] for a in attempts(done.stderr)}
        assert status[entry_name(0)[:-4]] == status[entry_name(1)[:-4]] == "sent", done.stderr
        assert not any(entry_name(i) in f for f in queue_files(root) for i in (0, 1))
        run_until_sent(root)
        assert bodies(relay) == sorted(b"body %d" % i for i in range(5))


def test_two_destinations_are_served_at_once(tmp_path):
    order = []
    b_took = threading.Event()

    def a_end(number):
        # Holds its reply to the first end until B has a message (or a minute has gone).
        if number == 1:
            b_took.wait(60)
        order.append("A answered")

    def b_end(number):
        order.append("B took")
        b_took.set()

    a = ScriptedSmtp(end_hook=a_end)
    # The other host listens on a second loopback address, on the same port: the MX port
    # is one for all hosts.
    b = ScriptedSmtp(host="127.0.0.2", port=a.port, end_hook=b_end)
    records = dict(mx=[("a.test", "mx.a.test", 10), ("b.test", "mx.b.test", 10)],
                   hosts=[("mx.a.test", "127.0.0.1"), ("mx.b.test", "127.0.0.2")])
    with a, b, NameServer(**records) as ns:
        root = bare_root(tmp_path, {"ME": "local.test", "DNSSERVER": ns.address,
                                    "REMOTESMTPPORT": a.port, "RETRYINTERVAL": "3600",
                                    "REMOTESMTPTIMEOUT": "300"})
        queue = root / "tolvane" / "queue"
        # A's message comes first in name order.
        write_entry(queue, entry_name(1), "alice@local.test", ["x@a.test"], b"for a\r\n")
        write_entry(queue, entry_name(2), "alice@local.test", ["y@b.test"], b"for b\r\n")
        done = run_rundle(root, "--log-level", "6")
        assert done.returncode == 0, done.stderr
        assert len(a.messages) == len(b.messages) == 1
        assert queue_files(root) == []
        assert order == ["B took", "A answered"], order


def test_a_copy_killed_in_the_middle_leaves_no_lock_and_the_next_run_delivers(tmp_path):
    answering = threading.Event()
    relay = ScriptedSmtp(end_hook=lambda number: answering.wait(60))
    with relay:
        root = relay_root(tmp_path, relay)
        queue = root / "tolvane" / "queue"
        write_entry(queue, entry_name(1), "alice@local.test", ["bob@remote.test"],
                    b"Subject: cut short\r\n\r\nonce more\r\n")
        (queue / "left-by-an-old-copy.txt.lock").write_bytes(b"")
        env = dict(os.environ, TOLVANE_ROOT=str(root))
        copy = subprocess.Popen([str(RUNDLE)], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            # Killed while the entry is locked: the message is sent, its reply still due.
            deadline = time.monotonic() + 60
            while relay.ends == 0 and time.monotonic() < deadline and copy.poll() is None:
                time.sleep(0.05)
            assert relay.ends == 1
        finally:
            copy.kill()
            copy.wait()
        answering.set()
        assert list(queue.glob("*.lock")) == []
        assert sorted(queue_files(root)) == [entry_name(1), "index/" + entry_name(1)]

        done = run_rundle(root)
        assert done.returncode == 0, done.stderr
        assert queue_files(root) == []
        # Sent again, since the first reply never reached the killed copy: twice, never none.
        assert [m[2].endswith(b"once more\r\n") for m in relay.messages] == [True, True]


# A receiver that breaks the protocol at the first MAIL: rundle gives that destination up for
# the run at once, so the other messages for it wait without a connection of their own.
@pytest.mark.parametrize("reply, pipelining", [
    ("hello there", False),
    ("354 go ahead", True),
    ("250 ok\r\n250 unasked", False),
    ("250 ok\r\n250 unasked", True),
], ids=["garbage", "a reply that does not fit", "a reply before the command",
        "an extra reply in a group"])
def test_a_receiver_that_breaks_the_protocol_fails_its_destination_for_the_run(
        tmp_path, reply, pipelining):
    with ScriptedSmtp(pipelining=pipelining, mail_replies={1: reply}) as relay:
        root = relay_root(tmp_path, relay, REMOTESMTPTIMEOUT="300")
        fill(root, 6, domains=1)
        done = run_rundle(root, "--log-level", "6")
        assert done.returncode == 0, done.stderr
        # The scripted server counts a connection dropped within DATA as an empty message.
        assert relay.connections == 1 and not any(m[2] for m in relay.messages)
        relay.messages.clear()
        lines = attempts(done.stderr)
        assert sorted(a[0] for a in lines) == sorted(entry_name(i)[:-4] for i in range(6))
        assert {a[5] for a in lines} == {"deferred"}
        first = [a for a in lines if a[0] == entry_name(0)[:-4]][0]
        assert "protocol violation" in first[6] or "malformed reply" in first[6], first
        rest = [a[6] for a in lines if a[0] != entry_name(0)[:-4]]
        assert all(r.startswith("not tried: 127.0.0.1 broke the SMTP protocol earlier in this "
                                "run") for r in rest), rest
        assert len([f for f in queue_files(root) if f.startswith("index/")]) == 6

        # Mended, the host gets every message in the next run that is due.
        relay.mail_replies = {}
        for state in (root / "tolvane" / "queue").glob("*.state"):
            state.write_bytes(b"next 0\r\n")
        assert run_rundle(root).returncode == 0
        assert bodies(relay) == sorted(b"body %d" % i for i in range(6))
        assert queue_files(root) == []
