#!/usr/bin/env bash
# Installs what is missing, checks that every C++ file matches
# .clang-format, builds everything and runs every test: the normal
# build, then the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the window and the publisher's threads
# under ThreadSanitizer, then the banner and window without the image
# library, then the Windows build (mingw-w64: the Win32 window updater.exe,
# updater-cli.exe and every test program) tested under Wine on a virtual
# display, with an end-to-end run against nginx, and last the packaged
# updaters of a deployment of its own as they ship, against nginx over
# HTTPS. Every build makes warnings errors.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/setup.sh

echo "== format"
bash scripts/check_format.sh

jobs="$(nproc)"
export QT_QPA_PLATFORM=offscreen

# Each stage is a configure, build and test preset of the same name in
# CMakePresets.json, so that `cmake --preset NAME`, `cmake --build --preset
# NAME` and `ctest --preset NAME` reproduce it by hand.
run_stage() {
  local preset="$1"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
}

echo "== build and test"
run_stage ci-test

echo "== build and test under AddressSanitizer and UndefinedBehaviorSanitizer"
run_stage ci-sanitize

echo "== the worker's postings to the window and the publisher's threads under ThreadSanitizer"
# Only the test programs of the window and the publisher are built, and
# every test that they hold runs (the others are not built). The image
# library runs a thread pool of its own that is not instrumented; the build
# without it shows the window's threads alone (its banner is tested in the
# stage below). A ThreadSanitizer report fails the test that shows it
# (scripts/tsan.supp names the toolkit's own allocations, which it cannot
# follow). One window test starts a copy of itself with QProcess;
# ThreadSanitizer takes that start for a fork of a threaded process and
# would stop the test at its next thread.
run_stage ci-tsan

echo "== the banner and the window built without the image library (the toolkit's own scaling)"
run_stage ci-novips

echo "== Windows build with mingw-w64, tests under Wine"
# The end-to-end test publishes with the native stage's tool.
windows=build/windows
cmake --preset ci-windows >/dev/null
cmake --build --preset ci-windows -j "$jobs"
(
  # The same prefix as the toolchain's emulator uses, made afresh. Without a
  # running wineserver and a booted prefix every test would wait for Wine to
  # set itself up. Wine names files in the Unix locale's character set: in
  # the C locale of a fresh machine no name beyond ASCII could be made.
  export WINEPREFIX="$root/$windows/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  export LC_ALL=C.UTF-8
  unset DISPLAY WAYLAND_DISPLAY
  # Wine's fonts and one virtual desktop, settled before the display starts.
  bash scripts/wine_prefix.sh "$WINEPREFIX"
  # The window tests draw on a virtual X display of their own.
  xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
    wineserver -p
    # The services of Wine start here, not under CTest, which would wait
    # for them to let go of its output.
    wineboot
    # Now and then Wine fails to start a program at all: it ends at once,
    # before the test prints a line. Such a test is tried again, up to three
    # times in all; a test that fails for real fails on every try.
    status=0
    ctest --preset ci-windows -j "$1" || status=$?
    wineserver -k || true
    exit "$status"' run_windows_tests "$jobs"
)

echo "== the shipped updater: packaged builds of a test deployment against nginx over HTTPS"
# Only the updater target of each packaged build is made (kept in
# build/shipped-e2e, so that a later run compiles what the new deployment
# file changes); updater.exe runs under Wine in a prefix of its own, the
# Linux updater on the same virtual display.
(
  unset WAYLAND_DISPLAY
  export LC_ALL=C.UTF-8
  xvfb-run -a -s "-screen 0 1024x768x24" python3 tests/shipped_e2e.py \
    --publish "$root/build/test/tools/updater-publish" --windows-build "$root/$windows" \
    --work "$root/build/shipped-e2e" --jobs "$jobs"
)
