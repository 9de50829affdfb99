#!/usr/bin/env bash
# Times `updater-publish build` over a tree of mixed files against md5sum and
# gzip -9 of the same files, run one after the other on one core. Prints both
# times and the ratio. Then releases the tree over the built folder (the
# release that takes it over, not timed), changes 1 % of the files and
# times the next `updater-publish release`, which still reads and digests
# every file, against the build (target: at most a tenth of it). Not part
# of the test suite; run on demand:
#
#   bash bench/publish_bench.sh [BUILD_DIR]      (SIZE_MIB=2048 by default)
#
# CORES=N runs the build on the first N cores only (default: all of them).
#
# The tree is made under /tmp and removed afterwards, also on failure.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${1:-$root/build/bench}"
size_mib="${SIZE_MIB:-2048}"

if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPDATER_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build_dir" --target updater-publish >/dev/null
tool="$build_dir/tools/updater-publish"

work="$(mktemp -d /tmp/publish-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT

echo "making a ${size_mib} MiB tree of mixed files in $work/game ..."
python3 - "$work/game" "$size_mib" <<'PY'
import os, random, sys
root, total = sys.argv[1], int(sys.argv[2]) << 20
rng = random.Random(2026)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10))) for _ in range(5000)]
def text(n):  # log-like lines: compress to about a third
    out = bytearray()
    while len(out) < n:
        out += b"%06d " % rng.randint(0, 999999) + b" ".join(rng.choices(words, k=12)) + b"\n"
    return bytes(out[:n])
chunk_text = text(4 << 20)
done, i = 0, 0
while done < total:
    kind = i % 3
    size = min(total - done, rng.choice([64 << 10, 512 << 10, 4 << 20, 16 << 20, 48 << 20]))
    folder = os.path.join(root, "pack%02d" % (i % 17), ("bin", "text", "mixed")[kind])
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "file%05d.dat" % i), "wb") as f:
        left = size
        while left:
            n = min(left, 4 << 20)
            if kind == 0:
                f.write(os.urandom(n))                           # incompressible
            elif kind == 1:
                f.write(chunk_text[:n])                          # text
            else:
                f.write(os.urandom(n // 2) + bytes(n - n // 2))  # half noise, half zeros
            left -= n
    done += size
    i += 1
print("%d files" % i)
PY

"$tool" keygen --out "$work/key.pem" >/dev/null
sync
cores="${CORES:-$(nproc)}"

access_key=5a656c74682e4d61696e0000000000000000000000000000000000000000bec4
mkdir -p "$work/site"
t0=$(date +%s.%N)
taskset -c "0-$((cores - 1))" "$tool" build --jobs "$cores" --key "$work/key.pem" --from "$work/game" \
  --to "$work/site/$access_key" >/dev/null
t1=$(date +%s.%N)
publish_s=$(echo "$t1 - $t0" | bc -l)

# The first release takes the built folder over, unchanged; it is not timed.
taskset -c "0-$((cores - 1))" "$tool" release --jobs "$cores" --key "$work/key.pem" --from "$work/game" \
  --site "$work/site" --client "$access_key" >/dev/null

# 1 % of the files, every hundredth in byte order of the paths (at least
# one), gets new bytes at its start; sizes stay.
changed=$(python3 - "$work/game" <<'PY'
import os, sys
root = sys.argv[1]
paths = sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)
picked = paths[::100] or paths[:1]
for p in picked:
    with open(os.path.join(root, p), "r+b") as f:
        f.write(os.urandom(4096))
print("%d of %d" % (len(picked), len(paths)))
PY
)
sync
t0=$(date +%s.%N)
taskset -c "0-$((cores - 1))" "$tool" release --jobs "$cores" --key "$work/key.pem" --from "$work/game" \
  --site "$work/site" --client "$access_key" >/dev/null
t1=$(date +%s.%N)
release_s=$(echo "$t1 - $t0" | bc -l)
rm -rf "$work/site"

t0=$(date +%s.%N)
find "$work/game" -type f -print0 | sort -z | taskset -c 0 xargs -0 md5sum >/dev/null
find "$work/game" -type f -print0 | sort -z | taskset -c 0 xargs -0 -n 1 sh -c 'gzip -9 -c -- "$0" >/dev/null'
t1=$(date +%s.%N)
reference_s=$(echo "$t1 - $t0" | bc -l)

ratio=$(echo "$reference_s / $publish_s" | bc -l)
target=$(echo "0.7 * $cores" | bc -l)
printf 'tree:                     %d MiB\n' "$size_mib"
printf 'updater-publish build:    %.2f s on %d cores\n' "$publish_s" "$cores"
printf 'md5sum + gzip -9, 1 core: %.2f s\n' "$reference_s"
printf 'ratio:                    %.2f (target at least %.2f)\n' "$ratio" "$target"
release_ratio=$(echo "$release_s / $publish_s" | bc -l)
printf 'release, %s files changed: %.2f s on %d cores\n' "$changed" "$release_s" "$cores"
printf 'release / build:          %.3f (target at most 0.100)\n' "$release_ratio"
