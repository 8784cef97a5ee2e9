#!/usr/bin/env bash
# Runs fuzz targets: fuzz/run.sh TARGET SECONDS, or fuzz/run.sh all SECONDS for each target
# in turn. Configures and builds the clang fuzz build (build-fuzz, or $BREVLIN_FUZZ_BUILD)
# when needed. Each target starts from its seed corpus in fuzz/corpus/TARGET, which it only
# reads; what it learns and any reproducer go to BUILD/fuzz-work/TARGET. Exits non-zero on
# the first target that reports a fault (crash, sanitizer report, leak, time-out).
# Extra libFuzzer options may be given in $FUZZ_ARGS (for example -jobs=2 or -max_len=).
# With "all", $FUZZ_PARALLEL targets run side by side (default 1: one after the other), each
# still for SECONDS; scripts/test.sh runs one per core. A build folder configured before with
# -DBREVLIN_FUZZ=ON (such as the sanitizer build of scripts/test.sh, which builds the tests
# too) serves as well: name it in $BREVLIN_FUZZ_BUILD.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BREVLIN_FUZZ_BUILD:-$here/build-fuzz}

if [ $# -ne 2 ] || ! [[ $2 =~ ^[0-9]+$ ]]; then
  echo "usage: fuzz/run.sh TARGET|all SECONDS" >&2
  exit 2
fi
target=$1
seconds=$2

if [ "$target" = all ]; then
  targets=$(cd "$here/fuzz" && ls fuzz_*.cc | sed 's/\.cc$//')
else
  [ -f "$here/fuzz/$target.cc" ] || { echo "no fuzz target $target" >&2; exit 2; }
  targets=$target
fi

if [ ! -f "$build/build.ninja" ]; then
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBREVLIN_FUZZ=ON -DBREVLIN_TESTS=OFF -DBREVLIN_WITH_QT=OFF "${launcher[@]}" >/dev/null
fi
# shellcheck disable=SC2086
cmake --build "$build" -j"$(nproc)" --target $targets

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
parallel=${FUZZ_PARALLEL:-1}
[[ $parallel =~ ^[1-9][0-9]*$ ]] || { echo "FUZZ_PARALLEL must be a positive number" >&2; exit 2; }

# One target over its seeds, its output in its work folder.
fuzz_one() {
  local t=$1 work=$build/fuzz-work/$1
  # shellcheck disable=SC2086
  "$build/fuzz/$t" -dict="$here/fuzz/smtp_pop3.dict" -max_total_time="$seconds" \
    -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/" \
    ${FUZZ_ARGS:-} "$work/corpus" "$here/fuzz/corpus/$t" >"$work/log" 2>&1
}

declare -A running=()  # pid -> target
stop_running() {
  for pid in "${!running[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
# Waits for one running target; prints its figures, or its log and exits 1 on a fault.
finish_one() {
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  local t=${running[$pid]} work
  unset "running[$pid]"
  work=$build/fuzz-work/$t
  echo "== $t: ${seconds}s"
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$work/log"
    echo "FAILED: $t reported a fault; the reproducer is in $work/" >&2
    stop_running
    exit 1
  fi
  grep -E '^#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::average_exec_per_sec' "$work/log" || true
}

for t in $targets; do
  mkdir -p "$build/fuzz-work/$t/corpus"
  while [ "${#running[@]}" -ge "$parallel" ]; do finish_one; done
  fuzz_one "$t" &
  running[$!]=$t
done
while [ "${#running[@]}" -gt 0 ]; do finish_one; done
