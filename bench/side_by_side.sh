#!/usr/bin/env bash
# tolvane beside Postfix and Dovecot, measured in one run (see side_by_side.py for what is
# measured and how). Installs the peers from Debian's packages without starting their
# system services, builds tolvane and disk_rate (Release, build-bench/ or $BREVLIN_BENCH_BUILD)
# and runs the loads, with logging on as in production and off (--logging both|on|off).
#   bench/side_by_side.sh [--messages 2000] [--rounds 3] [--retr-messages 40] [--maildrop 30000]
# Needs root. Loopback only. Nothing here is part of the test run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="${BREVLIN_BENCH_BUILD:-$here/build-bench}"

"$here/scripts/install-deps.sh"
peers=(postfix dovecot-pop3d rsyslog)
missing=()
for p in "${peers[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  # No system-wide mail set-up: the benchmark runs private instances of its own.
  echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # A package install may start the system's own services; they are not measured.
  for service in postfix dovecot rsyslog; do
    (command -v systemctl >/dev/null && systemctl stop "$service") >/dev/null 2>&1 || true
  done
fi

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# GCC 12 at -O3 reports string concatenations as overlapping copies (-Wrestrict) that are not.
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBREVLIN_BENCH=ON \
      -DBREVLIN_TESTS=OFF -DCMAKE_CXX_FLAGS=-Wno-restrict "${launcher[@]}" >/dev/null
cmake --build "$build" -j"${JOBS:-2}" --target tolvane disk_rate
PYTHONDONTWRITEBYTECODE=1 exec /usr/bin/python3 "$here/bench/side_by_side.py" "$build" "$@"
