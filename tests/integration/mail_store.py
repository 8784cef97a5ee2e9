"""What tests of message reception need beside the harness: a server folder with a stand-in
remote-delivery program, the trace lines the server is expected to write (worked out here,
without the server's code), and a look into the mailbox, queue and spool folders."""
import os
import re
import socket

import brevlin
from brevlin import rundle_calls

DATE = (r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)"
        r" \d{4} \d\d:\d\d:\d\d [+-]\d{4}")


def rundle_messages(srv):
    """The arguments of every start of rundle that named a message (the send rounds start
    it without one)."""
    return [line[3:-1] for line in rundle_calls(srv) if line.startswith("1 [")]


def server_program(tmp_path):
    """A private tolvane with the stand-in rundle beside it."""
    return brevlin.server_program(tmp_path, fake_rundle=True)


def loopback_name():
    """The reverse name of 127.0.0.1 as the system resolver gives it, or "unknown"."""
    try:
        return socket.getnameinfo(("127.0.0.1", 0), socket.NI_NAMEREQD)[0]
    except OSError:
        return "unknown"


def trace_pattern(sender, me="localhost"):
    """The three trace lines of a message taken in from 127.0.0.1, as a bytes regex: the
    HELO name (or the address literal), the protocol, the message's id and a "for" clause
    (one recipient only) are left open."""
    shown = "" if sender == "<>" else sender
    return re.compile(re.escape("Return-Path: <%s>\r\nReceived: from " % shown).encode()
                      + rb"[^ \r\n]+" + re.escape(" (%s [127.0.0.1])\r\n    by %s with "
                                                   % (loopback_name(), me)).encode()
                      + rb"E?SMTPS?A? id [0-9a-f]{8}-\d{8}-\d{6}-\d{3}( for <[^>\r\n]+>)?; "
                      + DATE.encode() + b"\r\n")


def trace_length(sender, me="localhost", helo="[127.0.0.1]", with_="SMTP", recipient=None):
    """Bytes of the trace lines: the date is always 31 characters, the id 28."""
    text = ("Return-Path: <%s>\r\nReceived: from %s (%s [127.0.0.1])\r\n    by %s with %s id "
            % (sender, helo, loopback_name(), me, with_))
    if recipient is not None:
        text += " for <%s>" % recipient
    return len(text + "; \r\n") + 28 + 31


def split_trace(stored, sender, me="localhost"):
    """The stored message without its trace lines; fails when they are not as expected."""
    match = trace_pattern(sender, me).match(stored)
    assert match, stored[:300]
    return stored[match.end():]


def files(srv, system_folder):
    folder = srv.path(system_folder)
    return sorted(name for name in os.listdir(folder) if (folder / name).is_file())
