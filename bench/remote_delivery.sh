#!/usr/bin/env bash
# rundle beside Postfix on remote delivery (see remote_delivery.py for what is measured and
# how). Installs Postfix from Debian's packages without starting its system service, builds
# rundle (Release, build-bench/) and runs the loads.
#   bench/remote_delivery.sh [--messages 300] [--domains 20] [--delays 0,20] [--newsletter 1000]
# Needs root. Loopback only. Nothing here is part of the test run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-bench"

"$here/scripts/install-deps.sh"
missing=()
for p in postfix time; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  # No system-wide mail set-up: the benchmark runs a private instance of its own.
  echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # A package install may start the system's own service; it is not measured.
  (command -v systemctl >/dev/null && systemctl stop postfix) >/dev/null 2>&1 || true
fi

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBREVLIN_BENCH=ON \
      -DBREVLIN_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j"${JOBS:-2}" --target rundle
PYTHONDONTWRITEBYTECODE=1 exec /usr/bin/python3 "$here/bench/remote_delivery.py" "$build" "$@"
