#!/usr/bin/env bash
# Builds Brevlin and starts the mail server on a demo device root (./demo by default) with
# unprivileged ports: SMTP 2525, POP3 2110, syslog 5514, and with a self-signed demo
# certificate (made once) STARTTLS and STLS there, SMTPS 2465, POP3S 2995, submission 2587;
# logins are taken over TLS only. It listens on every IPv4 and IPv6 address, and says where.
# The log viewer is started by the server; it opens its window when a display exists and
# runs headless otherwise.
# Stop the server with Ctrl-C.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
root=${1:-"$here/demo"}
build="$here/build"

# Only what the demo runs: the packages to build and run the programs (not the tests'), and
# the four programs (the tests are built by scripts/test.sh).
"$here/scripts/install-deps.sh" --run
fresh=()
if [ ! -f "$build/CMakeCache.txt" ]; then
  # A build folder configured here for the demo: optimised without debug information (a
  # third less compile time); one configured before keeps its own flags. Without GoogleTest
  # installed the test folder cannot even be configured, and without a display the log
  # viewer runs headless, so its Qt window is not built.
  fresh=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG")
  dpkg-query -W -f='${Status}' libgtest-dev 2>/dev/null | grep -q "install ok installed" ||
    fresh+=(-DBREVLIN_TESTS=OFF)
  [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || fresh+=(-DBREVLIN_WITH_QT=OFF)
fi
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${fresh[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)" --target tolvane rundle tarnic sendmail

# A demo device root: the folders the built-in settings name, below $root.
mkdir -p "$root"/tolvane/{local/postmaster,tmp,queue/index,popauth}
cfg="$root/tolvane/config.txt"
if [ ! -f "$cfg" ]; then
  cat > "$cfg" <<CFG
# Demo settings: unprivileged ports so that no root rights are needed.
SMTPPORT 2525
POP3PORT 2110
SYSLOGPORT 5514
UseSMTPAuthPlain Yes
UseSMTPAuthLogin Yes
CFG
fi
if [ ! -f "$root/tolvane/passwd.txt" ]; then
  # The demo user gets a fresh random password; nothing is built in.
  pw=$(head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 12)
  printf 'demo %s\npostmaster %s\n' "$pw" "$pw" > "$root/tolvane/passwd.txt"
  chmod 600 "$root/tolvane/passwd.txt"
  mkdir -p "$root/tolvane/local/demo"
fi
# A self-signed certificate for the demo, made once; clients must be told to trust it
# (curl --cacert demo/tolvane/cert.pem). The README says how to use a real one.
if [ ! -f "$root/tolvane/cert.pem" ] || [ ! -f "$root/tolvane/key.pem" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 365 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$root/tolvane/key.pem" -out "$root/tolvane/cert.pem" 2>/dev/null
  chmod 600 "$root/tolvane/key.pem"
fi
if ! grep -q '^TLSCERTFILE' "$cfg"; then
  printf 'TLSCERTFILE \\tolvane\\cert.pem\nTLSKEYFILE \\tolvane\\key.pem\nSMTPSPORT 2465\nPOP3SPORT 2995\n' >> "$cfg"
fi
# The submission port: STARTTLS, then a login, then mail (an older demo root gets it too).
grep -q '^SUBMISSIONPORT' "$cfg" || printf 'SUBMISSIONPORT 2587\n' >> "$cfg"
# The server reads its text files with LF or CR LF line ends alike.
[ -f "$root/tolvane/rcpthosts.txt" ] || printf 'localhost\n' > "$root/tolvane/rcpthosts.txt"
# The viewer reads tarnicconf.txt beside its program; let it listen where the server sends.
[ -f "$build/bin/tarnicconf.txt" ] || printf 'logfilename tarn.txt\nport 5514\nallowfrom 127.0.0.1\n' > "$build/bin/tarnicconf.txt"

# The server runs in the background until it listens, so that the banner names the
# addresses it really listens on; Ctrl-C (or SIGTERM) stops it.
"$build/bin/tolvane" --root "$root" &
server=$!
trap 'kill -TERM "$server" 2>/dev/null' INT TERM
listening() { ss -ltnH "( sport = :$1 )" 2>/dev/null | awk '{ print $4 }' | sort | paste -sd' ' -; }
for _ in $(seq 100); do
  [ -n "$(listening 2110)" ] || ! kill -0 "$server" 2>/dev/null && break
  sleep 0.1
done

echo "Device root: $root"
for service in SMTP:2525 POP3:2110 submission:2587 SMTPS:2465 POP3S:2995; do
  echo "${service%%:*} listens on: $(listening "${service#*:}")"
done
echo "Log datagrams go to UDP 127.0.0.1:5514."
demo_pw=$(awk '$1 == "demo" { print $2; exit }' "$root/tolvane/passwd.txt")
echo "Demo login: user demo, password ${demo_pw:-(see passwd.txt)} (all users: $root/tolvane/passwd.txt)"
echo "Logins need TLS (STARTTLS/STLS, SMTPS, POP3S); demo certificate $root/tolvane/cert.pem"
echo "Try:  swaks --server 127.0.0.1:2525 --to demo@localhost --from me@example.org"
echo "      swaks --server 127.0.0.1:2587 --tls --tls-ca-path $root/tolvane/cert.pem --auth-user demo --auth-password ${demo_pw:-PASSWORD} --from demo@localhost --to demo@localhost"
echo "      curl --ssl-reqd --cacert $root/tolvane/cert.pem --user demo:${demo_pw:-PASSWORD} pop3://127.0.0.1:2110/1"
status=0
wait "$server" || status=$?
# A Ctrl-C ends the wait first: wait for the server's own end.
kill -0 "$server" 2>/dev/null && { wait "$server" || status=$?; }
exit "$status"
