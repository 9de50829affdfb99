#!/bin/sh
# Builds one fuzz target and runs it for a while on its seed corpus.
#   fuzz/run.sh <target> <seconds> [libFuzzer options...]
# <target> is the name without the fuzz_ prefix (confinement, document, ed25519, gzip, ini).
# New inputs go to build/fuzz/corpus/<target>/, findings (crash-*, leak-*,
# timeout-*) to build/fuzz/findings/<target>/; the committed seeds in
# fuzz/corpus/<target>/ are only read.
set -eu

if [ $# -lt 2 ]; then
  echo "usage: $0 <target> <seconds> [libFuzzer options...]" >&2
  exit 2
fi
target=${1#fuzz_}
seconds=$2
shift 2

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/fuzz
seeds=$root/fuzz/corpus/$target
work=$build/corpus/$target
findings=$build/findings/$target

if [ ! -f "$build/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" --target "fuzz_$target"

mkdir -p "$work" "$findings" "$seeds"
log=$build/fuzz_$target.log
status=0
"$build/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$findings/" "$@" "$work" "$seeds" >"$log" 2>&1 || status=$?

executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
echo "target:     fuzz_$target"
echo "seconds:    $seconds"
echo "executions: ${executions:-unknown}"
echo "corpus:     $(find "$work" -type f | wc -l) inputs in $work"
echo "findings:   $(find "$findings" -type f | wc -l) in $findings"
if [ "$status" -ne 0 ]; then
  echo "fuzzer stopped with status $status; the report:" >&2
  grep -E -A30 '^==[0-9]+==ERROR|runtime error|Test unit written' "$log" | head -n 60 >&2 || true
  echo "full log: $log" >&2
fi
exit "$status"
