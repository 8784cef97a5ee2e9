#!/usr/bin/env bash
# Builds the benchmarks (Release, -DBREVLIN_BENCH=ON, in build-bench/) and runs them all:
# the micro-benchmarks, the SMTP load with its busy-pool round, and the POP3 load.
# Prints each program's report, then a summary. Nothing here is part of the test run.
#   bench/run.sh [extra arguments for both load scripts, e.g. -n 500 -c 2]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-bench"
results="$build/bench-results"

"$here/scripts/install-deps.sh"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBREVLIN_BENCH=ON \
      -DBREVLIN_TESTS=OFF >/dev/null
cmake --build "$build" -j"${JOBS:-2}" --target brevlin_bench tolvane
mkdir -p "$results"

export PYTHONDONTWRITEBYTECODE=1
status=0
echo "== micro-benchmarks"
"$build/bench/brevlin_bench" --benchmark_out="$results/micro.json" \
    --benchmark_out_format=json | tee "$results/micro.txt" || status=1

echo "== SMTP load and busy pool"
/usr/bin/python3 "$here/bench/smtp_load.py" "$build" "$@" | tee "$results/smtp.txt" || status=1

echo "== POP3 load"
/usr/bin/python3 "$here/bench/pop3_load.py" "$build" "$@" | tee "$results/pop3.txt" || status=1

echo
echo "== summary ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg))"
grep -E '^BM_(KeyValueFile_LoadPasswords/1000|KeyValueTable_GetMissing/1000|Md5/65536|HmacMd5/64 |Base64(En|De)code/65536|LineConnection_ReadLine/78|SyslogClient_Log/receiver:0|SpoolFile_CreateAndWrite10K|Maildrop_CreateList/1000)' \
    "$results/micro.txt" || true
grep -hE '^(smtp|busy|pop3): ' "$results/smtp.txt" "$results/pop3.txt" | grep -vE 'exit status' || true
echo "full reports in $results"
exit $status
