#!/usr/bin/env bash
# Installs what is missing, builds Brevlin twice and runs every unit and integration test on
# both builds: a plain build with gcc, then one with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer that also holds the libFuzzer targets, each of which then runs
# over its seed corpus for 15 seconds. Prints the time of each stage as it ends, and all of
# them at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
# The integration tests spend most of their time waiting on sockets and child programs, so
# ctest runs more of them at once than there are cores.
test_jobs=${BREVLIN_TEST_JOBS:-$((4 * jobs))}

stage_times=()
stage() {  # stage NAME COMMAND...: runs the command, then prints how long it took
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  "$@"
  stage_times+=("$(printf '%-34s %5d s' "$name" $((SECONDS - start)))")
  echo "== $name: $((SECONDS - start)) s"
}

configure() {  # configure BUILD ARGS...: ARGS only for a folder that was never configured
  local build=$1
  shift
  [ -f "$build/build.ninja" ] || cmake -S "$here" -B "$build" -G Ninja "$@" >/dev/null
}

run_tests() {
  (cd "$1" && ctest --output-on-failure -j"$test_jobs" --timeout 900)
}

stage "install-deps" "$here/scripts/install-deps.sh"

# Plain build, optimised without debug information (nobody reads it here; a third less
# compile time). The tests and the window are asked for by name: a build folder that
# scripts/run.sh configured first (on a machine without GoogleTest or a display) has them
# switched off.
plain=$here/build
configure "$plain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG"
cmake -S "$here" -B "$plain" -DBREVLIN_TESTS=ON -DBREVLIN_WITH_QT=ON >/dev/null
stage "plain build" cmake --build "$plain" -j"$jobs"
stage "plain tests" run_tests "$plain"

# Sanitizer build with clang: every library also carries libFuzzer's coverage, so the same
# objects make the sanitized tests and, after them, the fuzz targets (fuzz/run.sh builds
# those, a few files more). Line tables are all the sanitizers' reports need of debug
# information; -O1 keeps the instrumented programs quick.
sanitize=$here/build-sanitize
if [ -f "$sanitize/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang' "$sanitize/CMakeCache.txt"; then
  rm -rf "$sanitize/CMakeCache.txt" "$sanitize/CMakeFiles" "$sanitize/build.ninja"  # made with gcc before
fi
CC=clang CXX=clang++ configure "$sanitize" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" -DCMAKE_C_FLAGS_DEBUG="-O1 -gline-tables-only"
cmake -S "$here" -B "$sanitize" -DBREVLIN_SANITIZE=ON -DBREVLIN_FUZZ=ON -DBREVLIN_TESTS=ON >/dev/null
stage "sanitizer build (clang)" cmake --build "$sanitize" -j"$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
stage "sanitizer tests" run_tests "$sanitize"
stage "fuzz targets: build, 15 s each" env BREVLIN_FUZZ_BUILD="$sanitize" FUZZ_PARALLEL="$jobs" \
  "$here/fuzz/run.sh" all 15

echo "== stage times"
printf '%s\n' "${stage_times[@]}"
