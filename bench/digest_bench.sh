#!/bin/sh
# Prints what the system digest costs against libcrypto called directly,
# for MD5 and SHA-256: one stream of LARGE_MIB MiB (1024) in pieces of
# 256 KiB, and SMALL_COUNT digests of 4 KiB (100000) on objects of their
# own. The target is a ratio of 1.0. Run on demand:
#
#   sh bench/digest_bench.sh [LARGE_MIB [SMALL_COUNT]]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/digest-bench
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root/bench/digest" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target digest_bench >/dev/null
"$build/digest_bench" "$@"
