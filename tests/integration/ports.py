"""Port numbers for test servers that nothing else can take between choice and use.

A number picked by binding port 0 and closing the socket is free only for that moment: a
test running beside it may get the same number from the kernel before the program under
test binds it. The numbers here come instead from a pool below the kernel's ephemeral range
(/proc/sys/net/ipv4/ip_local_port_range), which the kernel never hands out for port 0 or
outgoing connections, and each one is held by a lock on its byte of one shared lock file
for as long as the test process lives. So another test, in this process or another one
(the C++ fixture tests/fixtures/reserved_port.h takes part in the same scheme), never gets
a number in use, and a program started later can bind it at leisure: restarting a server on
its number is safe too.

    port = reserve_port()                 # TCP and UDP on that number are the test's
"""
import fcntl
import os
import random
import socket
import threading

LOCK_FILE = "/tmp/brevlin-test-ports.lock"
POOL_LOW = 20000  # below it lie the well-known and the commonly configured ports

_lock = threading.Lock()
_handle = None
_held = set()


def _pool():
    """The numbers [POOL_LOW, start of the ephemeral range)."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            ephemeral_low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        ephemeral_low = 32768
    if ephemeral_low - POOL_LOW < 1000:
        raise RuntimeError(f"the ephemeral port range starts at {ephemeral_low}: no room below "
                           f"it for test ports from {POOL_LOW}")
    return POOL_LOW, ephemeral_low


def _lock_handle():
    global _handle
    if _handle is None:
        # One descriptor for the process's whole life: closing any descriptor of the file
        # would release every lock the process holds on it.
        _handle = os.open(LOCK_FILE, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            os.fchmod(_handle, 0o666)  # shared by every user who runs the tests
        except PermissionError:
            pass
    return _handle


def _bindable(port):
    """True when nobody outside the scheme holds the number (TCP or UDP, any address)."""
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        with socket.socket(socket.AF_INET, kind) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                return False
    return True


def reserve_port(kind=None):
    """A port number reserved for this process, for TCP and UDP alike (`kind` is accepted
    for the callers' clarity and not needed)."""
    low, high = _pool()
    with _lock:
        handle = _lock_handle()
        start = random.randrange(low, high)
        for offset in range(high - low):
            port = low + (start - low + offset) % (high - low)
            if port in _held:
                continue
            try:
                fcntl.lockf(handle, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, port)
            except OSError:
                continue  # another test process holds it
            if not _bindable(port):
                fcntl.lockf(handle, fcntl.LOCK_UN, 1, port)
                continue
            _held.add(port)
            return port
    raise RuntimeError("no test port left between %d and %d" % (low, high))
