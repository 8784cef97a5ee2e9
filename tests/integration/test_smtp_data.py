"""DATA against the real tolvane: the stored file's layout, the size limit and the loop
rule at their exact boundaries, a delivery that fails as a whole, and a message cut off or
kept waiting mid-way. Each server runs from its own copy beside a stand-in rundle."""
import pytest

from brevlin import Server, queued_id, wait_until
from mail_store import files, rundle_messages, server_program, split_trace, trace_length
from smtp_dialog import SmtpDialog

SPARE_SETTINGS = {"UseSMTPAuthCramMD5": "No"}  # every client may queue remote mail


def make_server(tmp_path, users=("bob",), config=None, **kwargs):
    settings = dict(SPARE_SETTINGS)
    settings.update(config or {})
    return Server(tmp_path, users={u: "pw" for u in users}, config=settings,
                  program=server_program(tmp_path), **kwargs)


def open_data(dialog, sender, recipients):
    assert dialog.command("MAIL FROM:<%s>" % sender).startswith("250")
    for rcpt in recipients:
        assert dialog.command("RCPT TO:<%s>" % rcpt) == "250 ok", rcpt
    assert dialog.command("DATA") == "354 Start mail input; end with <CRLF>.<CRLF>"


def send_lines(dialog, lines):
    dialog.sock.sendall(b"".join(line + b"\r\n" for line in lines))


def test_stored_message_is_trace_lines_then_the_lines_unstuffed(tmp_path):
    with make_server(tmp_path) as srv, SmtpDialog(srv.smtp_port) as dialog:
        dialog.command("EHLO client.example")
        open_data(dialog, "", ["bob@localhost"])
        send_lines(dialog, [b"Subject: dots", b"", b"..", b".x", b"...two", b"", b"end\xe9"])
        queued = queued_id(dialog.command("."))
        # The transaction is over: a second DATA has no recipients.
        assert dialog.command("DATA") == "503 Bad sequence of commands"

        # The client is told the name the message is stored, traced and logged under.
        (name,) = files(srv, "\\tolvane\\local\\bob\\")
        assert name == queued + ".txt"
        stored = (srv.path("\\tolvane\\local\\bob\\") / name).read_bytes()
        assert b" id " + queued.encode() + b" for <bob@localhost>; " in stored
        assert split_trace(stored, "<>") == b"Subject: dots\r\n\r\n.\r\n.x\r\n..two\r\n\r\nend\xe9\r\n"
        assert files(srv, "\\tolvane\\tmp\\") == []
        line = srv.wait_log("message received complete. delivery start.")
        assert line.startswith("<22>")


def test_rundle_starts_once_per_message_with_remote_recipients(tmp_path):
    with make_server(tmp_path, rcpthosts=["example.org"]) as srv, \
            SmtpDialog(srv.smtp_port) as dialog:
        names = []
        for recipients in (["bob@localhost"], ["bob@localhost", "far@example.org"]):
            open_data(dialog, "a@example.org", recipients)
            send_lines(dialog, [b"Subject: one of two"])
            assert dialog.command(".").startswith("250")
            names.append((set(files(srv, "\\tolvane\\local\\bob\\")) - set(names)).pop())
        # The second start proves the program runs; the first message, local only, has none.
        wait_until(lambda: rundle_messages(srv) != [])
        assert rundle_messages(srv) == ["\\tolvane\\tmp\\" + names[1]]
        assert files(srv, "\\tolvane\\queue\\") == [names[1]]


def body_of(size):
    """Message lines (without line ends) whose stored form takes exactly `size` bytes."""
    lines = []
    while size > 0:
        take = min(size, 902)
        assert take >= 2
        lines.append(b"x" * (take - 2))
        size -= take
    return lines


# The smallest limit, 65536: the boundary is on the stored file, trace included.
@pytest.mark.parametrize("extra, reply", [(0, "250"), (1, "552")], ids=["exact", "one-over"])
def test_size_limit_on_the_stored_file(tmp_path, extra, reply):
    limit = 65536
    body = body_of(limit - trace_length("a@example.org", recipient="bob@localhost") - 4)
    body += [b"x" * extra]
    with make_server(tmp_path, config={"MAXMAILSIZE": "64K"}) as srv, \
            SmtpDialog(srv.smtp_port) as dialog:
        open_data(dialog, "a@example.org", ["bob@localhost"])
        send_lines(dialog, body[:-1] + [b"xx" + body[-1]])  # the last line carries the extra
        assert dialog.command(".").startswith(reply)
        delivered = files(srv, "\\tolvane\\local\\bob\\")
        if extra == 0:
            assert (srv.path("\\tolvane\\local\\bob\\") / delivered[0]).stat().st_size == limit
        else:
            assert delivered == []
            assert srv.wait_log("over size mail recved.").startswith("<22>")
            assert dialog.command("DATA").startswith("503")
        assert files(srv, "\\tolvane\\tmp\\") == []


def test_declared_size_over_the_limit_is_refused_at_mail(tmp_path):
    """EHLO offers the limit (SIZE, RFC 1870); a MAIL that declares more gets 552 before
    any data is sent, and the transaction can start again within the limit."""
    import smtplib
    with make_server(tmp_path, config={"MAXMAILSIZE": "100000"}) as srv, \
            smtplib.SMTP("127.0.0.1", srv.smtp_port, timeout=30) as client:
        client.ehlo("client.example")
        assert client.esmtp_features["size"] == "100000"
        code, _ = client.mail("a@example.org", ["SIZE=100001"])
        assert code == 552
        assert client.rcpt("bob@localhost")[0] == 503  # no sender was recorded
        assert client.mail("a@example.org", ["SIZE=100000"])[0] == 250
        assert client.rcpt("bob@localhost")[0] == 250


# The loop rule counts lines beginning "received:" in any case, header and body alike.
@pytest.mark.parametrize("count, reply", [(101, "250"), (102, "552")])
def test_received_lines_allow_101(tmp_path, count, reply):
    lines = [b"Received: from hop%d" % i for i in range(count - 1)]
    lines += [b"Subject: loop", b"", b"received: in the body"]
    with make_server(tmp_path) as srv, SmtpDialog(srv.smtp_port) as dialog:
        open_data(dialog, "a@example.org", ["bob@localhost"])
        send_lines(dialog, lines)
        assert dialog.command(".").startswith(reply)
        delivered = files(srv, "\\tolvane\\local\\bob\\")
        assert len(delivered) == (1 if count == 101 else 0)
        if count == 102:
            line = srv.wait_log("Received header over 100 count, may be loop mail.")
            assert line.startswith("<20>")
        assert files(srv, "\\tolvane\\tmp\\") == []


def test_unknown_local_recipient_is_refused_and_the_others_receive(tmp_path):
    with make_server(tmp_path, users=("bob",)) as srv, SmtpDialog(srv.smtp_port) as dialog:
        assert dialog.command("MAIL FROM:<a@example.org>").startswith("250")
        assert dialog.command("RCPT TO:<carol@localhost>") == "550 No such user here."
        assert dialog.command("RCPT TO:<bob@localhost>") == "250 ok"
        assert dialog.command("DATA").startswith("354")
        send_lines(dialog, [b"Subject: for bob", b"", b"body"])
        assert dialog.command(".").startswith("250")
        (name,) = files(srv, "\\tolvane\\local\\bob\\")
        stored = (srv.path("\\tolvane\\local\\bob\\") / name).read_bytes()
        assert split_trace(stored, "a@example.org") == b"Subject: for bob\r\n\r\nbody\r\n"


def test_a_mailbox_gone_after_rcpt_fails_the_whole_delivery(tmp_path):
    with make_server(tmp_path, users=("bob", "carol"), rcpthosts=["example.org"]) as srv, \
            SmtpDialog(srv.smtp_port) as dialog:
        open_data(dialog, "a@example.org", ["bob@localhost", "far@example.org", "carol@localhost"])
        srv.path("\\tolvane\\local\\carol\\").rmdir()
        send_lines(dialog, [b"Subject: all or nothing", b"", b"body"])
        assert dialog.command(".") == "552 delivery failed."
        for folder in ("\\tolvane\\local\\bob\\", "\\tolvane\\queue\\", "\\tolvane\\queue\\index\\",
                       "\\tolvane\\tmp\\"):
            assert files(srv, folder) == [], folder
        assert dialog.command("DATA").startswith("503")
        assert rundle_messages(srv) == []


def test_connection_closed_in_the_middle_of_data_leaves_no_file(tmp_path):
    with make_server(tmp_path) as srv:
        with SmtpDialog(srv.smtp_port) as dialog:
            open_data(dialog, "a@example.org", ["bob@localhost"])
            send_lines(dialog, [b"Subject: cut off", b"", b"half a message"])
            wait_until(lambda: files(srv, "\\tolvane\\tmp\\") != [])
        srv.wait_log("Connection closed.")
        wait_until(lambda: files(srv, "\\tolvane\\tmp\\") == [])
        assert files(srv, "\\tolvane\\local\\bob\\") == []


def test_cleanup_round_spares_a_message_being_received(tmp_path):
    with make_server(tmp_path, config={"CLEANUPTIMER": "1"}) as srv, \
            SmtpDialog(srv.smtp_port, timeout=30) as dialog:
        open_data(dialog, "a@example.org", ["bob@localhost"])
        send_lines(dialog, [b"Subject: slow", b""])
        wait_until(lambda: files(srv, "\\tolvane\\tmp\\") != [])
        # Two whole rounds run while the client is in the middle of its message.
        start = len(srv.log_lines())
        wait_until(lambda: sum("cleanup thread regular round." in line
                               for line in srv.log_lines()[start:]) >= 2, timeout=30)
        assert len(files(srv, "\\tolvane\\tmp\\")) == 1
        send_lines(dialog, [b"still here"])
        assert dialog.command(".").startswith("250")
        (name,) = files(srv, "\\tolvane\\local\\bob\\")
        stored = (srv.path("\\tolvane\\local\\bob\\") / name).read_bytes()
        assert split_trace(stored, "a@example.org") == b"Subject: slow\r\n\r\nstill here\r\n"
