#!/usr/bin/env bash
# Takes a screenshot of the Windows updater's window under Wine on a virtual
# X display and prints where it saved it, and how long the window took to
# show.
#
#   scripts/screenshot_windows.sh [UPDATER.EXE] [OUTPUT.png]
#
# UPDATER.EXE defaults to the packaged Windows build, build/windows/ui/updater.exe
# (made here when missing). It is copied alone into an empty folder and
# started there, as a player would start it: the banner and icon come from
# inside the executable, and updater.ini is made beside it. The prefix is
# fresh, with Wine's own fonts and one virtual desktop, which draws the title
# bar (there is no window manager on the virtual display).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$root/build/screenshot-windows"

# Runs on the virtual display: start the program, wait until its window is
# mapped, grab it, and end the Wine session that this script started.
if [[ "${1:-}" == "--on-display" ]]; then
  folder="$2" output="$3"
  wineserver -p
  # The desktop first, so that the time measured is the program's own.
  wine explorer.exe /desktop=Default,800x600 cmd.exe /c exit 0 >/dev/null 2>&1 || true
  start=$(date +%s%N)
  (cd "$folder" && exec wine updater.exe) >/dev/null 2>&1 &
  id=""
  for _ in $(seq 1 400); do
    # The program's top-level window: its named X window inside the desktop.
    id=$(xwininfo -root -tree 2>/dev/null |
      awk '/\("updater.exe" "updater.exe"\)/ && !/"Default IME"/ && /^ *0x[0-9a-f]+ "/ { print $1; exit }')
    if [[ -n "$id" ]] && xwininfo -id "$id" 2>/dev/null | grep -q 'IsViewable'; then break; fi
    id=""
    sleep 0.01
  done
  shown=$(( ($(date +%s%N) - start) / 1000000 ))
  if [[ -z "$id" ]]; then
    wineserver -k || true
    echo "screenshot_windows.sh: the window did not appear" >&2
    exit 1
  fi
  echo "window shown ${shown} ms after the start"
  sleep 1  # let the first paint finish
  import -window "$id" "$output"
  wineserver -k || true
  exit 0
fi

updater="${1:-}"
output="${2:-$work/updater-window-windows.png}"
if [[ -z "$updater" ]]; then
  updater="$root/build/windows/ui/updater.exe"
  if [[ ! -f "$updater" ]]; then
    cmake --preset windows -S "$root" -DUPDATER_ALLOW_SAMPLE_DEPLOYMENT=ON >/dev/null
    cmake --build "$root/build/windows" --target updater
  fi
fi
updater="$(realpath "$updater")"
mkdir -p "$(dirname "$output")"
output="$(realpath "$output")"

export WINEPREFIX="$work/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
bash "$root/scripts/wine_prefix.sh" "$WINEPREFIX"
rm -rf "$work/empty"
mkdir -p "$work/empty"
cp "$updater" "$work/empty/updater.exe"

xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" --on-display "$work/empty" "$output"
echo "screenshot saved to $output"
