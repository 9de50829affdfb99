#!/bin/sh
# Prints how fast the updater rebuilds a large file of noise from its old
# copy (the cut, the assembly with nothing to fetch and with eight rewritten
# MiB fetched from a local server, the whole install) against md5sum of the
# same file, and the peak RSS of the rebuild. Run on demand:
#
#   sh bench/rebuild_bench.sh [MIB]
#
# (1024 MiB by default). Needs twice the file's size free under the
# temporary folder, removed afterwards.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/chunk-bench
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root/bench/chunks" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j 5 --target rebuild_bench >/dev/null
"$build/rebuild_bench" "${1:-1024}"
