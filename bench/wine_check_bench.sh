#!/usr/bin/env bash
# The check phase of the Windows console updater under Wine against the
# Linux one: FILES files of 4 KiB, published with updater-publish, served on
# 127.0.0.1, all already in place, so that a run fetches the manifest and
# digests every file. Prints, for each, the whole run and the part after the
# first "Checking: " line, the best of three runs. A figure, not a test; run
# on demand after both builds exist:
#
#   bash bench/wine_check_bench.sh [FILES]     (20000 by default)
#
# NATIVE=build/test and WINDOWS=build/windows name the two builds. The tree
# and the Wine prefix are made under /tmp and removed afterwards.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/serve_client_folder.sh
source "$root/bench/serve_client_folder.sh"
native="${NATIVE:-$root/build/test}"
windows="${WINDOWS:-$root/build/windows}"
files="${1:-20000}"
cli="$native/cli/updater-cli"
cli_exe="$windows/cli/updater-cli.exe"
publish="$native/tools/updater-publish"
for f in "$cli" "$cli_exe" "$publish"; do
  [[ -x "$f" || -f "$f" ]] || { echo "missing $f: build both first" >&2; exit 1; }
done

work="$(mktemp -d /tmp/wine-check-bench.XXXXXX)"
server_pid=""
export WINEPREFIX="$work/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; fi
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$WINEPREFIX"
wineserver -p
wineboot -i 2>/dev/null

echo "making $files files of 4 KiB in $work/game ..."
python3 - "$work/game" "$files" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(2026)
for i in range(count):
    folder = os.path.join(root, "data%03d" % (i % 200))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "file%06d.bin" % i), "wb") as f:
        f.write(rng.randbytes(4096))
PY

publish_and_serve
cp -r "$work/game" "$work/install"

cat >"$work/timed_run.py" <<'PY'
import subprocess, sys, time
label, command = sys.argv[1], sys.argv[2:]
best = None
for _ in range(3):
    start = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    first_check, last = None, ""
    for line in child.stdout:
        if first_check is None and line.startswith("Checking: "):
            first_check = time.monotonic()
        last = line.rstrip("\n")
    status = child.wait()
    end = time.monotonic()
    if status != 0:
        sys.exit(f"{label}: exit status {status}, last status: {last}")
    run = (end - start, end - (first_check or end))
    best = run if best is None or run[0] < best[0] else best
print(f"{label}: {best[0]:.2f} s in all, check phase {best[1]:.2f} s (best of 3)")
PY

python3 "$work/timed_run.py" "Linux, $files files" "$cli" --install-dir "$work/install" \
  --config "$work/config.json"
python3 "$work/timed_run.py" "Wine, $files files" wine "$cli_exe" --install-dir "Z:${work//\//\\}\\install" \
  --config "Z:${work//\//\\}\\config.json"
