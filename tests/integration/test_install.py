"""`cmake --install` into a DESTDIR: where everything lands, the installed server running
on a device root laid out by the shipped sysusers.d and tmpfiles.d entries (as systemd
would start it), `systemd-analyze verify` and `security` on the unit, and `man -l` on each
page."""
import os
import pathlib
import re
import shutil
import signal
import smtplib
import subprocess

import pytest

from brevlin import BUILD_DIR, free_port, poll, wait_port

SOURCE = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def dest(tmp_path_factory):
    dest = tmp_path_factory.mktemp("dest")
    done = subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix", "/usr"],
                          env=dict(os.environ, DESTDIR=str(dest)), capture_output=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr.decode()
    return dest


def test_programs_lie_together_and_are_linked_from_sbin(dest):
    lib = dest / "usr/lib/brevlin"
    assert (lib / "tolvane").is_file()
    for link, folder in [("usr/sbin/tolvane", lib), ("usr/sbin/rundle", lib),
                         ("usr/sbin/sendmail", lib), ("usr/sbin/mailq", lib),
                         ("usr/sbin/newaliases", lib)]:
        path = dest / link
        assert path.is_symlink() and not os.path.isabs(os.readlink(path)), link
        assert path.resolve().parent == folder.resolve() and os.access(path, os.X_OK), link
    for name in ["usr/share/man/man8/tolvane.8", "usr/share/man/man8/rundle.8",
                 "usr/share/man/man8/sendmail.8",
                 "usr/share/man/man1/tarnic.1", "usr/lib/systemd/system/brevlin.service",
                 "usr/lib/sysusers.d/brevlin.conf", "usr/lib/tmpfiles.d/brevlin.conf",
                 "usr/share/brevlin/config.txt"]:
        assert (dest / name).is_file(), name
    unit = (dest / "usr/lib/systemd/system/brevlin.service").read_text()
    assert "\nExecStart=/usr/sbin/tolvane --root /var/lib/brevlin --log-level 6\n" in unit
    assert "C /var/lib/brevlin/tolvane/config.txt - - - - /usr/share/brevlin/config.txt" in \
        (dest / "usr/lib/tmpfiles.d/brevlin.conf").read_text()


def install_into(dest, *defines):
    """cmake --install into `dest` (with -D settings: the install script run as cmake -P)."""
    if defines:
        command = ["cmake"] + ["-D" + d for d in defines] + [
            "-DCMAKE_INSTALL_PREFIX=/usr", "-P", str(BUILD_DIR / "cmake_install.cmake")]
    else:
        command = ["cmake", "--install", str(BUILD_DIR), "--prefix", "/usr"]
    done = subprocess.run(command, env=dict(os.environ, DESTDIR=str(dest)), capture_output=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr.decode()
    return (done.stdout + done.stderr).decode()


def test_another_mail_systems_sendmail_stays_unless_replacing_is_asked_for(tmp_path):
    sbin = tmp_path / "usr/sbin"
    sbin.mkdir(parents=True)
    (sbin / "sendmail").write_text("#!/bin/sh\n# another mail system\n")
    (sbin / "mailq").symlink_to("sendmail")
    output = install_into(tmp_path)
    assert (sbin / "sendmail").read_text() == "#!/bin/sh\n# another mail system\n"
    assert os.readlink(sbin / "mailq") == "sendmail"
    for name in ("sendmail", "mailq"):
        assert "Skipping: %s exists and is not Brevlin's" % (sbin / name) in output, output
    # newaliases was free: it is Brevlin's now, and a second install renews its own links.
    assert os.readlink(sbin / "newaliases") == "../lib/brevlin/sendmail"
    assert "newaliases exists" not in install_into(tmp_path)

    install_into(tmp_path, "BREVLIN_REPLACE_SENDMAIL=ON")
    for name in ("sendmail", "mailq", "newaliases"):
        assert os.readlink(sbin / name) == "../lib/brevlin/sendmail", name


def lay_out_device_root(dest):
    """What systemd does at boot: the user from sysusers.d, the folders from tmpfiles.d."""
    for tool in ("systemd-sysusers", "systemd-tmpfiles"):
        if shutil.which(tool) is None:
            pytest.skip(tool + " is not installed")
    (dest / "etc").mkdir(exist_ok=True)
    for name in ("passwd", "group", "shadow", "gshadow"):
        (dest / "etc" / name).touch()
    for args in (["systemd-sysusers", "--root", str(dest)],
                 ["systemd-tmpfiles", "--root", str(dest), "--create"]):
        done = subprocess.run(args, capture_output=True, timeout=60)
        assert done.returncode == 0, (args, done.stderr.decode())
    return dest / "var/lib/brevlin"


def running_from(program):
    """The ids of the processes that run `program`."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and os.readlink(entry / "exe") == str(program):
                found.append(int(entry.name))
        except OSError:
            pass
    return found


def test_installed_server_runs_on_the_laid_out_root_without_a_viewer(dest):
    root = lay_out_device_root(dest)
    assert "brevlin:" in (dest / "etc/passwd").read_text()
    config = root / "tolvane/config.txt"
    smtp, pop3 = free_port(), free_port()
    text = config.read_text()
    # No datagrams to a port where nothing may listen: the lines go to the journal.
    assert re.search(r"(?m)^SYSLOGPORT off$", text)
    text = re.sub(r"(?m)^SMTPPORT .*$", "SMTPPORT %d" % smtp, text)
    text = re.sub(r"(?m)^POP3PORT .*$", "POP3PORT %d" % pop3, text)
    # The packaged submission port (587) moves to a free one, as port 25 does.
    assert re.search(r"(?m)^SUBMISSIONPORT 587$", text)
    text = re.sub(r"(?m)^SUBMISSIONPORT .*$", "SUBMISSIONPORT %d" % free_port(), text)
    config.write_text(text)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["INVOCATION_ID"] = "0123456789abcdef0123456789abcdef"  # as systemd starts it
    # The unit's own command line, with standard error a stream the journal would read
    # (JOURNAL_STREAM names its device and inode).
    unit = (dest / "usr/lib/systemd/system/brevlin.service").read_text()
    args = re.search(r"(?m)^ExecStart=/usr/sbin/tolvane (.*)$", unit).group(1).split()
    args[args.index("/var/lib/brevlin")] = str(root)
    journal = dest / "journal.txt"
    with open(journal, "wb") as stream:
        status = os.fstat(stream.fileno())
        env["JOURNAL_STREAM"] = "%d:%d" % (status.st_dev, status.st_ino)
        proc = subprocess.Popen([str(dest / "usr/sbin/tolvane")] + args, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=stream)
    try:
        assert wait_port(smtp), "the installed server does not listen"
        with smtplib.SMTP("127.0.0.1", smtp, timeout=30) as client:
            client.sendmail("someone@example.org", ["postmaster@localhost"],
                            b"Subject: installed\r\n\r\nhello\r\n")
        folder = root / "tolvane/local/postmaster"
        assert poll(lambda: any(b"Subject: installed" in f.read_bytes()
                                for f in folder.iterdir()), timeout=30)
        # The installed sendmail finds the server through the root's config.txt.
        done = subprocess.run([str(dest / "usr/sbin/sendmail"), "--root", str(root), "-t"],
                              input=b"To: postmaster@localhost\nSubject: by sendmail\n\nhi\n",
                              capture_output=True, timeout=120)
        assert done.returncode == 0, done.stderr.decode()
        assert poll(lambda: any(b"Subject: by sendmail" in f.read_bytes()
                                for f in folder.iterdir()), timeout=30)
        # Every line at info and above, with its priority and its tag.
        head = r"(?m)^<%d>\d{4}-\d\d-\d\d \d\d:\d\d:\d\d tolvane\[%d\]: %s: "
        want = [head % (6, proc.pid, "info: MAILD") + r"Brevlin v1\.0\.2$",
                head % (6, proc.pid, "info: MAILD") + r"SMTP Listen started\.$",
                head % (6, proc.pid, "info: RSMTP") + r"S[0-9A-F]{8}: connect client=",
                head % (6, proc.pid, "info: RSMTP") +
                r"[0-9a-f]{8}-\d{8}-\d{6}-\d{3}: to=<postmaster@localhost> status=delivered$"]
        assert poll(lambda: all(re.search(w, journal.read_text("latin-1")) for w in want),
                    timeout=30), journal.read_text("latin-1")
        assert not re.search(r"(?m)^<7>", journal.read_text("latin-1"))
        # No viewer: none runs from the install, and it left no log file there.
        assert running_from(dest / "usr/lib/brevlin/tarnic") == []
        assert sorted(p.name for p in (dest / "usr/lib/brevlin").iterdir()) == \
            sorted(["tolvane", os.readlink(dest / "usr/sbin/rundle").rsplit("/", 1)[1], "tarnic",
                    "sendmail"])
    finally:
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=60) == 0


def test_systemd_accepts_the_unit(dest):
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed")
    # --root makes the unit's programs resolve inside the install; the targets the unit
    # orders itself against come from the system, as on a real machine.
    units = dest / "usr/lib/systemd/system"
    for target in ("sysinit", "basic", "shutdown", "network-online", "multi-user"):
        source = pathlib.Path("/lib/systemd/system") / (target + ".target")
        if not source.exists():
            pytest.skip("systemd's own units are not installed")
        shutil.copy(source, units)
    (dest / "bin").mkdir(exist_ok=True)
    shutil.copy("/bin/sh", dest / "bin/sh")  # ExecReload's shell
    done = subprocess.run(["systemd-analyze", "verify", "--man=no", "--root", str(dest),
                           str(units / "brevlin.service")], capture_output=True, timeout=120)
    report = (done.stdout + done.stderr).decode()
    assert done.returncode == 0 and report.strip() == "", report


def test_unit_is_a_notify_service_in_a_tight_sandbox(dest):
    """`systemd-analyze security` rates the unit as written (offline: no running systemd
    needed); the README states the score."""
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed")
    unit = dest / "usr/lib/systemd/system/brevlin.service"
    lines = unit.read_text().splitlines()
    for line in ("Type=notify", "NotifyAccess=main", "SystemCallFilter=@system-service",
                 "CapabilityBoundingSet=CAP_NET_BIND_SERVICE", "UMask=0077"):
        assert line in lines, line
    done = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager",
                           str(unit)], capture_output=True, timeout=120)
    report = (done.stdout + done.stderr).decode()
    if "--offline" in report and "unrecognized option" in report:
        pytest.skip("this systemd-analyze cannot rate a unit offline")
    score = re.search(r"Overall exposure level for brevlin\.service: (\d+\.\d+)", report)
    assert done.returncode == 0 and score, report
    assert float(score.group(1)) <= 2.0, report
    # The README states the level on the systemd it names; others may weigh differently.
    stated = re.search(r"exposure level (\d+\.\d+) \(systemd (\d+)\)",
                       (SOURCE / "README.md").read_text())
    assert stated, "the README states no exposure level"
    version = subprocess.run(["systemd-analyze", "--version"], capture_output=True,
                             text=True, timeout=60).stdout.split()
    if len(version) > 1 and version[1] == stated.group(2):
        assert stated.group(1) == score.group(1), "the README states another level"


@pytest.mark.parametrize("page", ["man8/tolvane.8", "man8/rundle.8", "man8/sendmail.8",
                                  "man1/tarnic.1"])
def test_man_page_renders_without_warnings(dest, page):
    done = subprocess.run(["man", "--warnings", "-l", str(dest / "usr/share/man" / page)],
                          env=dict(os.environ, MANWIDTH="80"), capture_output=True, timeout=60)
    assert done.returncode == 0 and done.stderr == b"", done.stderr.decode()
    text = done.stdout.decode()
    assert "SYNOPSIS" in text and "@BREVLIN" not in text
    assert re.search(r"Brevlin \d+\.\d+\.\d+", text), text[-300:]


def test_every_setting_is_in_a_man_page(dest):
    """A setting added to the server's table, rundle or the viewer shows up here until
    it is documented."""
    schema = (SOURCE / "server/runtime/setting_schema.cc").read_text()
    value = r'(?:nullptr|"(?:[^"\\]|\\.)*")'
    rows = re.findall(r'\{"([A-Z0-9]+)",\s*K::\w+,\s*%s,\s*%s,\s*[^,]+,\s*[^,]+,\s*([SRM0 |]+),'
                      % (value, value), schema)
    server_keys = {key for key, readers in rows if "S" in readers}
    rundle_keys = {key for key, readers in rows if "R" in readers}
    assert "HOMEDIR" in server_keys and "RELAYHOST" in rundle_keys
    viewer_keys = {"logfilename", "logsize", "displine", "port", "allowfrom", "cashsize",
                   "listenaddress", "level"}
    man = dest / "usr/share/man"
    for page, keys in [("man8/tolvane.8", server_keys), ("man8/rundle.8", rundle_keys),
                       ("man1/tarnic.1", viewer_keys)]:
        source = (man / page).read_text()
        missing = sorted(k for k in keys if not re.search(r"\b%s\b" % k, source))
        assert missing == [], (page, missing)


def test_an_installed_program_defaults_to_the_packaged_root(dest, tmp_path):
    if os.path.isdir("/var/lib/brevlin"):
        pytest.skip("a packaged root exists on this machine")
    env = {k: v for k, v in os.environ.items() if k != "TOLVANE_ROOT"}
    # Run from a folder that would do as a root: the installed program looks elsewhere.
    for sub in ("tolvane/queue/index", "tolvane/local", "tolvane/tmp"):
        (tmp_path / sub).mkdir(parents=True)
    installed = subprocess.run([str(dest / "usr/sbin/rundle"), "--list"], cwd=tmp_path, env=env,
                               capture_output=True, timeout=60)
    assert installed.returncode == 1
    assert b"the device root '/var/lib/brevlin' is not a folder" in installed.stderr
    # The program of the build tree keeps to the current folder.
    built = subprocess.run([str(BUILD_DIR / "bin" / "rundle"), "--list"], cwd=tmp_path, env=env,
                           capture_output=True, timeout=60)
    assert built.returncode == 0 and built.stdout == b"Queue is empty.\n", built.stderr
