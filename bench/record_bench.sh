#!/bin/sh
# Prints what the record of installed files costs a run, for manifests of
# 10,000, 100,000 and 300,000 files (or the counts given): the record's
# size, its synced write, its read, the comparison with the new listing,
# and the removal pass with no file dropped and with a hundredth dropped.
# Run on demand:
#
#   sh bench/record_bench.sh [FILES...]
#
# The record and the files are made under the temporary folder and removed.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/record-bench
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root/bench/record" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target record_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ "$#" -eq 0 ]; then set -- 10000 100000 300000; fi
mkdir "$work/install"
"$build/record_bench" "$work/install" "$@"
