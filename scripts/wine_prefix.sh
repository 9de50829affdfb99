#!/usr/bin/env bash
# Makes a fresh Wine prefix for the Windows tests and screenshots:
#
#   scripts/wine_prefix.sh PREFIX
#
# Wine's own fonts copied in (Wine 8 does not find fonts-wine by itself and
# falls back to other fonts, which change every control's size), and one
# virtual desktop of 800 by 600 pixels, so that Wine draws the title bars
# itself on an X display without a window manager. Both are settled before
# any program of a display session starts. No wineserver is left running.
set -euo pipefail
prefix="$1"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$prefix"
mkdir -p "$prefix"
(
  unset DISPLAY WAYLAND_DISPLAY
  wineserver -p
  wineboot -i
  wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null
  wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 800x600 /f >/dev/null
  cp /usr/share/wine/fonts/*.ttf "$prefix/drive_c/windows/Fonts/"
  wineserver -k || true
  wineserver -w
)
