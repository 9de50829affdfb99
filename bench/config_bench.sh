#!/bin/sh
# Prints the time and the peak memory of settling the configuration over two
# very large config.json files, against each file's size: one of 3.5 million
# unknown members (the override at its end applies), and one of 25 million
# nested brackets (past the reader's nesting bound: every default stands).
# Run on demand:
#
#   sh bench/config_bench.sh [MEMBERS [BRACKETS]]
#
# The files are made under the temporary folder and removed.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/config-bench
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root/bench/config" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target config_bench >/dev/null
bench=$build/config_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

measure() {
  kind=$1 count=$2
  "$bench" "$kind" "$work/$kind" "$count"
  size=$(stat -c %s "$work/$kind/config.json")
  /usr/bin/time -v "$bench" settle "$work/$kind" >"$work/out" 2>"$work/time"
  peak_kib=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$work/time")
  wall=$(sed -n 's/^[[:space:]]*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time")
  awk -v kind="$kind" -v count="$count" -v size="$size" -v peak="$peak_kib" -v wall="$wall" \
      -v out="$(cat "$work/out")" 'BEGIN {
    printf "%-8s %10d  file %7.1f MiB  peak %7.1f MiB (%.2f x file)  process %s  %s\n",
           kind, count, size / 1048576, peak / 1024, peak * 1024 / size, wall, out
  }'
  rm -rf "$work/$kind"
}

measure members "${1:-3500000}"
measure brackets "${2:-25000000}"
