#!/bin/sh
# Fails when a Windows executable imports a DLL that Windows does not carry
# itself: the updater ships as one file, with nothing beside it.
#   system_dlls_test.sh OBJDUMP FOLDER-OR-EXE...
set -eu
objdump="$1"
shift

# Every Windows since 7 has these; api-ms-win-* are the system's API sets.
allowed=$(echo "advapi32.dll bcrypt.dll comctl32.dll comdlg32.dll crypt32.dll gdi32.dll kernel32.dll
  msimg32.dll msvcrt.dll ole32.dll oleaut32.dll secur32.dll shell32.dll shlwapi.dll user32.dll userenv.dll
  uxtheme.dll version.dll winhttp.dll winmm.dll ws2_32.dll" | tr -s ' \n' '  ')

executables=$(for place in "$@"; do
  if [ -d "$place" ]; then
    find "$place" -name '*.exe' -type f ! -path '*/wineprefix/*' ! -path '*/CMakeFiles/*'
  else
    echo "$place"
  fi
done | sort -u)

[ -n "$executables" ] || { echo "no executables found in $*"; exit 1; }
status=0
count=0
for exe in $executables; do
  count=$((count + 1))
  dlls=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
  [ -n "$dlls" ] || { echo "$exe: no import table found"; status=1; continue; }
  for dll in $dlls; do
    case "$dll" in
      api-ms-win-*) continue ;;
    esac
    case " $allowed " in
      *" $dll "*) ;;
      *) echo "$exe imports $dll, which Windows does not carry"; status=1 ;;
    esac
  done
done
[ "$status" -eq 0 ] && echo "$count executables import only system DLLs"
exit "$status"
