"""A folder the server cannot write for a reason its admin can mend (here a read-only
file system mounted over it: the tests run as root, whom folder modes do not stop) is a
temporary failure: the sender gets 451 and tries again, an error line names the folder and
the reason, and once the folder is writable again the retry delivers exactly one copy to
every recipient."""
import contextlib
import os
import subprocess

import pytest

from brevlin import Server, wait_until
from mail_store import server_program
from smtp_dialog import SmtpDialog

LOCAL_ERROR = "451 Requested action aborted: local error in processing"
# Any client may queue mail for other domains.
SETTINGS = {"UseSMTPAuthCramMD5": "No"}


@contextlib.contextmanager
def read_only_tmpfs(path):
    """An empty read-only tmpfs over `path`; yields a function that makes it writable.
    Skips the test when mounting is not permitted here."""
    path.mkdir(parents=True, exist_ok=True)
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,mode=0700", "tmpfs", str(path)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + (done.stderr.strip() or "mount failed"))

    def make_writable():
        subprocess.run(["mount", "-o", "remount,rw", str(path)], check=True)

    try:
        yield make_writable
    finally:
        if subprocess.run(["umount", str(path)]).returncode != 0:
            subprocess.run(["umount", "-l", str(path)])


def send(srv, recipients, subject):
    """One message to `recipients`; returns the reply to the final "."."""
    with SmtpDialog(srv.smtp_port) as dialog:
        assert dialog.command("MAIL FROM:<a@example.org>").startswith("250")
        for rcpt in recipients:
            assert dialog.command("RCPT TO:<%s>" % rcpt) == "250 ok", rcpt
        assert dialog.command("DATA").startswith("354")
        dialog.send("Subject: %s\r\n\r\nhello\r\n." % subject)
        reply = dialog.reply()[-1]
        assert dialog.command("QUIT").startswith("221")
        return reply


def names(folder):
    return sorted(os.listdir(folder))


# The folder made read-only: bob's mailbox (carol's copy, made first, is undone), or the
# queue's index folder (the remote recipient's entry is written before any local copy).
@pytest.mark.parametrize("folder, system_folder, recipients", [
    ("local/bob", "\\tolvane\\local\\bob\\", ["carol@localhost", "bob@localhost"]),
    ("queue/index", "\\tolvane\\queue\\index\\", ["carol@localhost", "far@example.net"]),
], ids=["mailbox", "queue"])
def test_unwritable_folder_is_a_temporary_failure_named_in_the_log(tmp_path, folder,
                                                                   system_folder, recipients):
    home = tmp_path / "root" / "tolvane"
    with read_only_tmpfs(home / folder) as make_writable, \
            Server(tmp_path, config=SETTINGS, users={"bob": "pw", "carol": "pw"},
                   program=server_program(tmp_path)) as srv:
        assert send(srv, recipients, "first try") == LOCAL_ERROR
        # Nothing of the message is left: no copy for carol, no queue entry.
        for name in ("local/carol", "local/bob", "queue/index", "tmp"):
            assert names(home / name) == [], name
        assert [n for n in names(home / "queue") if n != "index"] == []

        host = str(home / folder) + "/"
        line = "%s (%s) cannot be written: Read-only file system; the sender is asked to " \
               "try again." % (system_folder, host)
        srv.wait_log(line)
        # Also on standard error, where the service manager's journal takes it.
        wait_until(lambda: line in srv.output_text(), what="the error line on standard error")

        make_writable()
        assert send(srv, recipients, "second try").startswith("250")
        for name in ("local/carol", "local/bob"):
            if "%s@localhost" % name.split("/")[1] in recipients:
                (copy,) = names(home / name)  # exactly one
                assert b"Subject: second try" in (home / name / copy).read_bytes()
        if folder == "queue/index":
            (index,) = names(home / "queue/index")
            assert (home / "queue/index" / index).read_bytes() == b"far@example.net\r\n"
            assert (home / "queue" / index).is_file()


def test_missing_mailbox_folder_is_still_refused_and_named(tmp_path):
    """A recipient whose folder went away after RCPT is no fault a retry mends: 552, and
    the log says which folder was missing."""
    with Server(tmp_path, users={"bob": "pw", "carol": "pw"},
                program=server_program(tmp_path)) as srv:
        with SmtpDialog(srv.smtp_port) as dialog:
            assert dialog.command("MAIL FROM:<a@example.org>").startswith("250")
            assert dialog.command("RCPT TO:<carol@localhost>") == "250 ok"
            assert dialog.command("RCPT TO:<bob@localhost>") == "250 ok"
            os.rmdir(srv.home / "local/bob")
            assert dialog.command("DATA").startswith("354")
            dialog.send("Subject: x\r\n\r\nhello\r\n.")
            assert dialog.reply()[-1] == "552 delivery failed."
        assert names(srv.home / "local/carol") == []
        srv.wait_log("mailbox folder \\tolvane\\local\\bob\\ (%s/) cannot be written: No such "
                     "file or directory; the message is refused." % (srv.home / "local/bob"))
