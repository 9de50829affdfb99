#!/bin/sh
# Prints the Win32 window's figures during a large update run under Wine on
# a virtual display: the longest stall of its message loop and the run's
# time. Run on demand:
#
#   sh bench/window_bench_windows.sh [ENTRIES [TO_DOWNLOAD]]
#
# (100000 manifest entries, 1000 of them downloaded, by default), with the
# Windows build in build/windows and a prefix of its own.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -f "$root/build/windows/build.ninja" ]; then
  cmake --preset windows -S "$root" -DUPDATER_ALLOW_SAMPLE_DEPLOYMENT=ON >/dev/null
fi
cmake --build "$root/build/windows" --target win32_window_bench >/dev/null
export WINEPREFIX="$root/build/window-bench-windows/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
bash "$root/scripts/wine_prefix.sh" "$WINEPREFIX" 2>/dev/null
xvfb-run -a -s "-screen 0 1024x768x24" sh -c \
  'wineserver -p; wineboot 2>/dev/null; wine "$1" "$2" "$3"; status=$?; wineserver -k; exit $status' \
  window_bench "$root/build/windows/tests/win32_window_bench.exe" "${1:-100000}" "${2:-1000}"
