#!/bin/sh
# Prints the figures of the download engine: get_md5 against md5sum over the
# same tree (large files, then many files of 4 KiB; warm cache), and the peak
# memory of one compressed download of a large file, text-like and random,
# against the process's peak before it (target: 64 MiB above). Run on demand:
#
#   sh bench/download_bench.sh [LARGE_MIB [SMALL_FILES [DOWNLOAD_MIB]]]
#
# (1024 MiB of large files, 20000 small files and a 256 MiB download by
# default). The trees are made under the temporary folder and removed.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/download-bench
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root/bench/download" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target download_bench >/dev/null
"$build/download_bench" digest "${1:-1024}" "${2:-20000}"
for kind in text random; do
  "$build/download_bench" download-one "$kind" "${3:-256}"
done
