#!/usr/bin/env bash
# What a release's packs cost the publisher and save a player: makes a game
# of one archive of incompressible bytes, one of compressible text and 200
# small files, releases it, changes about 1 % of it (8 scattered 1 MiB
# regions of the first archive, a 4 MiB insertion in the middle of the
# second, 20 small files changed, 5 removed and 5 added) and releases it
# again. Prints the second release's time, its patch report (a player of
# release 1 taking chunks one by one, and taking the packs), and the disk
# that the packs take beside the rest of the store. Not part of the test
# suite; run on demand:
#
#   bash bench/pack_bench.sh [BUILD_DIR]      (NOISE_MIB=1024 TEXT_MIB=512)
#
# CORES=N runs the releases on the first N cores only (default: all).
# MAX_SIZE=BYTES is the updater's size limit that the releases are made for
# (default 2 GiB, so that the 1 GiB archive is taken); it bounds a pack too.
# Everything is made under /tmp and removed afterwards, also on failure.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${1:-$root/build/bench}"
noise_mib="${NOISE_MIB:-1024}"
text_mib="${TEXT_MIB:-512}"
cores="${CORES:-$(nproc)}"
max_size="${MAX_SIZE:-2147483648}"

if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPDATER_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build_dir" --target updater-publish -j "$cores" >/dev/null 2>&1
tool="$build_dir/tools/updater-publish"
key=5a656c74682e4d61696e0000000000000000000000000000000000000000bec4

work="$(mktemp -d /tmp/pack-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
"$tool" keygen --out "$work/key.pem" >/dev/null
mkdir -p "$work/site"

game() {  # $1: the release, 1 or 2
  python3 - "$work/game" "$noise_mib" "$text_mib" "$1" <<'PY'
import os, random, sys
root, noise_mib, text_mib, release = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
MiB = 1 << 20
os.makedirs(os.path.join(root, "data"), exist_ok=True)
rng = random.Random(2027)
noise_path = os.path.join(root, "data/archive1.pak")
if release == 1:
    with open(noise_path, "wb") as f:
        for _ in range(noise_mib):
            f.write(rng.randbytes(MiB))
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(4000)]
    with open(os.path.join(root, "data/archive2.pak"), "wb") as f:
        line = 0
        while f.tell() < text_mib * MiB:
            block = bytearray()
            while len(block) < MiB:
                block += b"%08d " % line + b" ".join(rng.choices(words, k=10)) + b"\n"
                line += 1
            f.write(block)
        f.truncate(text_mib * MiB)
    for i in range(200):
        path = os.path.join(root, "small/%03d.txt" % i)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write((b"small file %d of the game\n" % i) * rng.randint(20, 2000))
else:
    change = random.Random(7)
    with open(noise_path, "r+b") as f:
        for n in range(8):
            f.seek((noise_mib * MiB // 8) * n + change.randrange(0, noise_mib * MiB // 8 - MiB))
            f.write(change.randbytes(MiB))
    text_path = os.path.join(root, "data/archive2.pak")
    with open(text_path, "rb") as f:
        text = f.read()
    middle = len(text) // 2
    with open(text_path + ".new", "wb") as f:
        f.write(text[:middle] + change.randbytes(4 * MiB) + text[middle:])
    os.replace(text_path + ".new", text_path)
    for i in range(20):
        with open(os.path.join(root, "small/%03d.txt" % i), "ab") as f:
            f.write(b"changed in release 2\n")
    for i in range(20, 25):
        os.remove(os.path.join(root, "small/%03d.txt" % i))
    for i in range(5):
        with open(os.path.join(root, "small/new%d.txt" % i), "wb") as f:
            f.write(b"added in release 2\n" * (i + 1))
PY
}

release() {
  taskset -c "0-$((cores - 1))" "$tool" release --jobs "$cores" --key "$work/key.pem" --from "$work/game" \
    --site "$work/site" --client "$key" --max-size "$max_size" "$@"
}

echo "making a game of ${noise_mib} MiB of noise, ${text_mib} MiB of text and 200 small files ..."
game 1
release --new-client >/dev/null
game 2
sync
t0=$(date +%s.%N)
release >"$work/report.txt"
t1=$(date +%s.%N)
printf 'release 2:              %.2f s on %s cores\n' "$(echo "$t1 - $t0" | bc -l)" "$cores"
grep -E '^(A player|Taking packs|[0-9]+ added)' "$work/report.txt"
store="$work/site/.releases/$key/chunk-store"
mkdir -p "$store/packs"  # a tool without packs makes none
printf 'packs:                  %s files, %s bytes\n' "$(find "$store/packs" -type f | wc -l)" \
  "$(find "$store/packs" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')"
printf 'chunks and lists:       %s bytes\n' \
  "$(find "$store" -path "$store/packs" -prune -o -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')"
