#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Brevlin need (with --run:
# only what building and running the programs needs).
# Does nothing when they are all present. Needs root (or sudo) when something is missing.
set -euo pipefail

# What building and running the programs needs (scripts/run.sh installs only these: --run).
run_packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libgl-dev
  libc-ares-dev libssl-dev openssl libpsl-dev publicsuffix
)
# What the tests, benchmarks, fuzzers and documentation checks need besides.
test_packages=(
  libgtest-dev libgmock-dev
  python3 python3-pytest python3-dkim python3-spf python3-yaml
  curl swaks fetchmail dnsmasq-base bsdutils rsyslog xvfb xauth
  libbenchmark-dev
  clang-format
  man-db groff-base systemd
  clang libfuzzer-14-dev
)
packages=("${run_packages[@]}")
[ "${1:-}" = "--run" ] || packages+=("${test_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
