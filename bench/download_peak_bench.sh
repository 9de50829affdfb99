#!/usr/bin/env bash
# Prints the peak memory (RSS) of updater-cli when it installs one large file
# against its peak in an up-to-date run of the same installation. Not part of
# the test suite; run on demand:
#
#   bash bench/download_peak_bench.sh [SIZE_MIB]
#
# Builds updater-cli and updater-publish in Release into
# build/download-peak-bench, makes two trees under /tmp with one file of
# SIZE_MIB MiB each (1024 by default): random bytes, which the publisher
# ships without a compressed copy, and log-like text, whose gzip copy the
# updater uses. Both are published with the size limit raised above the
# file, served by nginx on 127.0.0.1, and installed by updater-cli into an
# empty installation whose config.json raises MAX_DECOMPRESSED_SIZE as well.
# Each install is followed by a run with every file in place. The target:
# an install at most 64 MiB above the up-to-date run, whatever the file's
# size. Everything is made under /tmp and removed afterwards.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/download-peak-bench"

if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPDATER_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j 5 --target updater-cli updater-publish >/dev/null

source "$root/bench/lib/nginx.sh"
work="$(mktemp -d /tmp/download-peak-bench.XXXXXX)"
trap 'nginx_stop "$work/nginx"; rm -rf "$work"' EXIT
port="$(nginx_free_port)"
nginx_start "$work/nginx" "127.0.0.1:$port=$work/www"

python3 - "$build/cli/updater-cli" "$build/tools/updater-publish" "$work" "${1:-1024}" "$port" <<'PY'
import os, random, shutil, subprocess, sys, time

cli, publish, work, size_mib = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
MIB = 1 << 20
size = size_mib * MIB
limit_mib = size_mib + 64
TARGET_MIB = 64

rng = random.Random(2027)
words = [b"player", b"zone", b"loaded", b"texture", b"mesh", b"sound", b"quest", b"guild", b"server",
         b"error", b"warning", b"frame", b"shader", b"npc", b"spawn", b"inventory", b"map", b"tile"]

def text_block(length):
    lines, total = [], 0
    while total < length:
        line = b"%08d " % rng.randrange(10**8) + b" ".join(rng.choice(words) for _ in range(rng.randint(4, 12))) + b"\n"
        lines.append(line)
        total += len(line)
    return b"".join(lines)[:length]

def write_large(path, piece):
    """Writes `size` bytes to `path`, 8 MiB at a time, from `piece()`."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            chunk = piece()[:left]
            f.write(chunk)
            left -= len(chunk)

print("making and publishing two trees of %d MiB in %s ..." % (size_mib, work), flush=True)
block = text_block(8 * MIB)
trees = {"random": os.path.join(work, "trees", "random"), "text": os.path.join(work, "trees", "text")}
write_large(os.path.join(trees["random"], "data", "archive.bin"), lambda: os.urandom(8 * MIB))
write_large(os.path.join(trees["text"], "logs", "archive.txt"), lambda: block)
# A few small files beside it, as a game has.
for tree in trees.values():
    for i in range(20):
        with open(os.path.join(tree, "small%02d.txt" % i), "wb") as f:
            f.write(block[i * 4096:(i + 1) * 4096])

keys = {"random": "%064x" % 0x5a656c7401, "text": "%064x" % 0x5a656c7402}
www = os.path.join(work, "www")
os.makedirs(www)
with open(os.path.join(work, "public-key"), "w") as out:
    subprocess.run([publish, "keygen", "--out", os.path.join(work, "key.pem")], check=True, stdout=out)
public_key = open(os.path.join(work, "public-key")).read().strip().splitlines()[-1]
for name, tree in trees.items():
    subprocess.run([publish, "build", "--key", os.path.join(work, "key.pem"), "--from", tree, "--to",
                    os.path.join(www, keys[name]), "--max-size", str(limit_mib * MIB)],
                   check=True, stdout=subprocess.DEVNULL)

port = int(sys.argv[5])

# The peak memory of a child counts what its parent held when it was
# started, so updater-cli is started from a small process of its own.
PEAK_WRAPPER = ("import os, subprocess, sys\n"
                "child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
                "_, status, usage = os.wait4(child.pid, 0)\n"
                "print(status, usage.ru_maxrss)\n")

def peak_of_cli(install, config):
    out = subprocess.run([sys.executable, "-c", PEAK_WRAPPER, cli, "--install-dir", install, "--config", config],
                         check=True, capture_output=True, text=True).stdout.split()
    if out[0] != "0":
        sys.exit("updater-cli failed (status %s)" % out[0])
    return int(out[1]) / 1024

rows = []
for name in trees:
    config = os.path.join(work, "config-%s.json" % name)
    with open(config, "w") as f:
        f.write('{"connection": {"server_address": "127.0.0.1", "server_port": %d, "use_https": false},'
                ' "access_keys": {"Zelth.Main": "%s"}, "default_client": "Zelth.Main",'
                ' "signing_keys": {"public": "%s"}, "require_signature": true,'
                ' "manifest": {"max_decompressed_size_mb": %d}}' % (port, keys[name], public_key, limit_mib))
    install = os.path.join(work, "install-" + name)
    os.makedirs(install)
    installing = peak_of_cli(install, config)
    large = os.path.join(install, "data/archive.bin" if name == "random" else "logs/archive.txt")
    if os.path.getsize(large) != size:
        sys.exit("the large file was not installed whole")
    up_to_date = peak_of_cli(install, config)
    rows.append((name, installing, up_to_date))
    shutil.rmtree(install)

print()
print("%-44s %10s %10s %10s %8s" % ("peak memory (RSS) of updater-cli", "install", "up to date", "above",
                                    "target"))
for name, installing, up_to_date in rows:
    label = "%d MiB %s" % (size_mib, "random, plain file" if name == "random" else "text, gzip copy used")
    above = installing - up_to_date
    print("%-44s %6.1f MiB %6.1f MiB %6.1f MiB %4d MiB %s" % (
        label, installing, up_to_date, above, TARGET_MIB, "met" if above <= TARGET_MIB else "NOT MET"))
PY
