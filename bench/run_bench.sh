#!/usr/bin/env bash
# Times one update run of updater-cli over a client folder of many small
# files, published with updater-publish and served on 127.0.0.1: first with
# DIFFER files missing from the installation (check phase plus their
# downloads), then again with every file in place (check phase only).
# Prints the times (split at the first check), the entries per second and
# the peak memory of each run.
# Not part of the test suite; run on demand:
#
#   bash bench/run_bench.sh [FILES [DIFFER]]      (100000 files, 1000 missing)
#
# Everything is made under /tmp and removed afterwards, also on failure.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/serve_client_folder.sh
source "$root/bench/serve_client_folder.sh"
build="$root/build/run-bench"
files="${1:-100000}"
differ="${2:-1000}"

if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPDATER_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target updater-cli updater-publish >/dev/null
cli="$build/cli/updater-cli"
publish="$build/tools/updater-publish"

work="$(mktemp -d /tmp/run-bench.XXXXXX)"
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "making $files files of 64 to 512 bytes in $work/game ..."
python3 - "$work/game" "$files" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(2026)
for i in range(count):
    folder = os.path.join(root, "data%03d" % (i % 250))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "file%06d.bin" % i), "wb") as f:
        f.write(rng.randbytes(rng.randint(64, 512)))
PY

publish_and_serve

cp -r "$work/game" "$work/install"
python3 - "$work/install" "$files" "$differ" <<'PY'
import os, sys
root, count, differ = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
step = max(1, count // max(1, differ))
for n, i in enumerate(range(0, count, step)):
    if n == differ:
        break
    os.remove(os.path.join(root, "data%03d" % (i % 250), "file%06d.bin" % i))
PY

# Starts updater-cli, reads its statuses as they come and splits the run's
# time at the first "Checking: " line: before it the connection and the
# signed fetch of the manifest with its parsing, after it the check and
# download phases.
cat >"$work/timed_run.py" <<'PY'
import resource, subprocess, sys, time
label, files, command = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
start = time.monotonic()
child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
first_check, last = None, ""
for line in child.stdout:
    if first_check is None and line.startswith("Checking: "):
        first_check = time.monotonic()
    last = line.rstrip("\n")
status = child.wait()
end = time.monotonic()
first_check = first_check or end
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
print(f"{label}: {end - start:.2f} s in all, {files / (end - start):,.0f} entries/s; manifest fetched and "
      f"parsed in {first_check - start:.2f} s, phases after it {end - first_check:.2f} s; peak memory {peak:.0f} MiB")
print(f"  exit status {status}, last status: {last}")
sys.exit(1 if status else 0)
PY

run() {
  python3 "$work/timed_run.py" "$1" "$files" "$cli" --install-dir "$work/install" --config "$work/config.json"
}

run "$files entries, $differ downloaded"
run "$files entries, all in place"
