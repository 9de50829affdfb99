#!/usr/bin/env bash
# Times `updater-publish build` and `updater-publish release` over trees of
# many small files, 100,000 and then 300,000 by default, to show that both
# grow in line with the number of files: each manifest path is looked up by
# hash or found in sorted order, never searched for. Prints each time and
# the ratio of the larger tree's time to the smaller's (target: at most
# 3.3 for three times the files). Not part of the test suite; run on demand:
#
#   bash bench/publish_scale_bench.sh [SMALL [LARGE]]     (100000 300000)
#
# CORES=N runs on the first N cores (default: all). Everything is made under
# /tmp and removed afterwards, also on failure.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench"
small="${1:-100000}"
large="${2:-300000}"

if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPDATER_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target updater-publish >/dev/null
tool="$build/tools/updater-publish"
cores="${CORES:-$(nproc)}"
key=5a656c74682e4d61696e0000000000000000000000000000000000000000bec4

work="$(mktemp -d /tmp/publish-scale-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
"$tool" keygen --out "$work/key.pem" >/dev/null

seconds() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}

declare -A took
for files in "$small" "$large"; do
  game="$work/game-$files"
  python3 - "$game" "$files" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(2026)
for i in range(count):
    folder = os.path.join(root, "data%04d" % (i // 1000))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "file%06d.bin" % i), "wb") as f:
        f.write(rng.randbytes(rng.randint(64, 512)))
PY
  site="$work/site-$files"
  mkdir -p "$site"
  sync
  took[build-$files]=$(seconds taskset -c "0-$((cores - 1))" "$tool" build --jobs "$cores" --key "$work/key.pem" \
    --from "$game" --to "$site/$key")
  # The first release takes the built folder over: every file is digested
  # and linked, none published anew.
  took[release-$files]=$(seconds taskset -c "0-$((cores - 1))" "$tool" release --jobs "$cores" \
    --key "$work/key.pem" --from "$game" --site "$site" --client "$key")
  printf '%7d files: build %6.2f s, release of the same files %6.2f s\n' "$files" \
    "${took[build-$files]}" "${took[release-$files]}"
  rm -rf "$site" "$game"
done

for step in build release; do
  ratio=$(echo "${took[$step-$large]} / ${took[$step-$small]}" | bc -l)
  printf '%-7s %d files / %d files: %.2f (target at most 3.3)\n' "$step" "$large" "$small" "$ratio"
done
