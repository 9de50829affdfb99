#!/usr/bin/env bash
# Takes a screenshot of the real updater window on a virtual X display and
# prints where it saved it.
#
#   scripts/screenshot.sh [UPDATER] [OUTPUT.png]
#
# UPDATER is the built executable (default: the development build in
# build/screenshot, made here when missing). A development build looks for
# banner.png and icon.ico in the working directory, so the window is started
# from resources/; a packaged build carries them inside.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

# Runs on the virtual display: start the window, wait until it is mapped,
# grab it, and stop the updater that this script started.
if [[ "${1:-}" == "--on-display" ]]; then
  updater="$2" output="$3" resources="$4"
  (cd "$resources" && exec "$updater") &
  pid=$!
  id=""
  for _ in $(seq 1 200); do
    # The first viewable top-level window of the program.
    for candidate in $(xwininfo -root -children 2>/dev/null | awk '/\("updater" / { print $1 }'); do
      if xwininfo -id "$candidate" 2>/dev/null | grep -q 'IsViewable'; then id="$candidate"; break; fi
    done
    [[ -n "$id" ]] && break
    sleep 0.05
  done
  if [[ -z "$id" ]]; then
    kill "$pid" 2>/dev/null || true
    echo "screenshot.sh: the window did not appear" >&2
    exit 1
  fi
  sleep 0.5  # let the first paint finish
  import -window "$id" "$output"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  exit 0
fi

updater="${1:-}"
output="${2:-$root/build/screenshot/updater-window.png}"

if [[ -z "$updater" ]]; then
  updater="$root/build/screenshot/ui/updater"
  if [[ ! -x "$updater" ]]; then
    cmake -S "$root" -B "$root/build/screenshot" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DUPDATER_BUILD_TESTS=OFF >/dev/null
    cmake --build "$root/build/screenshot" --target updater
  fi
fi
updater="$(cd "$(dirname "$updater")" && pwd)/$(basename "$updater")"
mkdir -p "$(dirname "$output")"
output="$(cd "$(dirname "$output")" && pwd)/$(basename "$output")"

for tool in xvfb-run xwininfo import; do
  command -v "$tool" >/dev/null || { echo "screenshot.sh: $tool is missing (bash scripts/setup.sh)" >&2; exit 1; }
done


QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 800x600x24" \
  bash "$root/scripts/screenshot.sh" --on-display "$updater" "$output" "$root/resources"
echo "Saved the screenshot of the window to $output"
