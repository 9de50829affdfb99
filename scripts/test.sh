#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the normal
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

jobs="$(nproc)"
export QT_QPA_PLATFORM=offscreen

run_suite() {
  local dir="$1"; shift
  cmake -S . -B "$dir" -G Ninja -DUPDATER_WARNINGS_AS_ERRORS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure
}

echo "== build and test"
run_suite build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== build and test under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DUPDATER_SANITIZE=ON

echo "== the worker's postings to the window and the publisher's threads under ThreadSanitizer"
# Only the two test programs are built, and every test that they hold runs
# (the others are not built). The image library runs a thread pool
# of its own that is not instrumented; the build without it shows the
# window's threads alone (its banner is tested in the stage below). A
# ThreadSanitizer report fails the test that shows it. One window test
# starts a copy of itself with QProcess; ThreadSanitizer takes that start for
# a fork of a threaded process and would stop the test at its next thread.
tsan=build/tsan
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_SANITIZE_THREAD=ON \
  -DUPDATER_WITH_VIPS=OFF -DUPDATER_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$tsan" -j "$jobs" --target window_test window_rules_test publish_test site_release_test
TSAN_OPTIONS="suppressions=$root/scripts/tsan.supp die_after_fork=0 halt_on_error=1 exitcode=66" \
  ctest --test-dir "$tsan" -j "$jobs" --output-on-failure -E '_NOT_BUILT$|^fuzz_replay\.'

echo "== the banner and the window built without the image library (the toolkit's own scaling)"
novips=build/novips
cmake -S . -B "$novips" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_WITH_VIPS=OFF \
  -DUPDATER_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$novips" -j "$jobs" --target banner_test window_test
ctest --test-dir "$novips" -j "$jobs" --output-on-failure -E '_NOT_BUILT$|^fuzz_replay\.'

echo "== Windows build with mingw-w64, tests under Wine"
# The end-to-end test publishes with the native build's tool.
windows=build/windows
cmake --preset windows -DUPDATER_ALLOW_SAMPLE_DEPLOYMENT=ON -DUPDATER_NATIVE_PUBLISH="$root/build/test/tools/updater-publish" \
  -DUPDATER_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$windows" -j "$jobs"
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
    ctest --test-dir "$1" -j "$2" --output-on-failure --repeat until-pass:3 || status=$?
    wineserver -k || true
    exit "$status"' run_windows_tests "$windows" "$jobs"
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
