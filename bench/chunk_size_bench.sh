#!/bin/sh
# Prints what one release costs a player at average chunk sizes of 256 KiB
# to 4 MiB (chunks to fetch, their bytes, requests and the estimated time on
# a delayed link), the whole-file path beside it, and the local work of a
# rebuild against get_md5. Run on demand:
#
#   sh bench/chunk_size_bench.sh [SCALE]
#
# (SCALE 8 by default: the patch bench's 1 GiB and 512 MiB archives at an
# eighth of their size, with changes of the same size). Needs about 2 GiB of
# memory and a file of 1 GiB / SCALE under the temporary folder, removed
# afterwards.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/chunk-bench
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root/bench/chunks" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j 5 --target chunk_size_bench >/dev/null
"$build/chunk_size_bench" "${1:-8}"
