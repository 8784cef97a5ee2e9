#!/usr/bin/env bash
# Installs what is missing, builds Brevlin twice (plain, then with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every unit and integration test on both builds,
# then builds the fuzz targets with clang and runs each over its seed corpus for 15 seconds.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$here/scripts/install-deps.sh"

run_suite() {
  local build=$1; shift
  cmake -S "$here" -B "$build" -G Ninja "$@" >/dev/null
  cmake --build "$build" -j"$jobs"
  (cd "$build" && ctest --output-on-failure -j"$jobs" --timeout 900)
}

echo "== plain build"
# The tests and the window are asked for by name: a build folder that scripts/run.sh
# configured first (on a machine without GoogleTest or a display) has them switched off.
run_suite "$here/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBREVLIN_TESTS=ON -DBREVLIN_WITH_QT=ON
echo "== sanitizer build (address, undefined)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite "$here/build-sanitize" -DCMAKE_BUILD_TYPE=Debug -DBREVLIN_SANITIZE=ON -DBREVLIN_TESTS=ON
echo "== fuzz targets (clang, libFuzzer with address and undefined sanitizers), 15 s each"
"$here/fuzz/run.sh" all 15
