#!/bin/sh
# Prints the window's figures during a large update run: the longest stall of
# its event loop, and the run's time through the window against updater-cli
# on the same tree. Run on demand:
#
#   sh bench/window_bench.sh [ENTRIES [TO_DOWNLOAD]]
#
# (100000 manifest entries, 1000 of them downloaded, by default). The tree
# is made under the temporary folder and removed.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/window-bench
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root/bench/window" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target window_bench >/dev/null
QT_QPA_PLATFORM=offscreen "$build/window_bench" "${1:-100000}" "${2:-1000}"
