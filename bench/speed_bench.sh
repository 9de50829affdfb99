#!/usr/bin/env bash
# Prints how updater-cli compares with curl + md5sum doing the same work, and
# its peak memory. Not part of the test suite; run on demand:
#
#   bash bench/speed_bench.sh
#
# Builds updater-cli and updater-publish in Release into build/speed-bench,
# makes the trees under /tmp, publishes them with updater-publish and serves
# them from nginx on 127.0.0.1 (an ordinary process with its own
# configuration and port, stopped at the end). Three download cases, each
# into an empty installation:
#
#   16 x 64 MiB random (no gzip copies)  against one curl process that fetches
#   2,000 x 16 KiB random                the same files, a fresh connection per
#                                        file, followed by md5sum over them
#   8 x 64 MiB text (gzip copies used)   against one curl process that fetches
#                                        the .gz copies, a fresh connection per
#                                        copy, piped into gzip -dc into a file,
#                                        followed by md5sum over it
#
# and two check phases with every file in place (20,000 x 4 KiB, 20 x 50 MiB),
# timed from the first "Checking: " status to the end of the run, against
# md5sum over the same files: once with the statuses going to a pipe that is
# read line by line, where each line wakes the reader, and once with them
# going to a file. Each case runs in three rounds, the two sides
# taking turns, warm cache; the figure is the median. Then the peak memory
# (RSS) of a plain and a compressed download against their targets, and of a
# run over a manifest of 300,000 entries (1,000 of them to download).
# Everything is made under /tmp and removed afterwards, also on failure.
# With --keep DIR the trees and the published folders are made in DIR when
# they are not there yet and are kept for the next run (publishing the
# 300,000 entries takes minutes); the installations are removed all the same.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/speed-bench"

if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPDATER_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j 5 --target updater-cli updater-publish >/dev/null

source "$root/bench/lib/nginx.sh"
if [[ "${1:-}" == "--keep" && -n "${2:-}" ]]; then
  mkdir -p "$2"
  work="$(cd "$2" && pwd)"
  trap 'nginx_stop "$work/nginx"' EXIT
else
  work="$(mktemp -d /tmp/speed-bench.XXXXXX)"
  trap 'nginx_stop "$work/nginx"; rm -rf "$work"' EXIT
fi
port="$(nginx_free_port)"
rm -rf "$work/nginx"
nginx_start "$work/nginx" "127.0.0.1:$port=$work/www"

python3 - "$build/cli/updater-cli" "$build/tools/updater-publish" "$work" "$port" <<'PY'
import os, random, shlex, shutil, statistics, subprocess, sys, time

cli, publish, work = sys.argv[1:4]
MIB = 1 << 20
ROUNDS = 3

def make_tree(name, files):
    """files: list of (relative path, bytes-producing function)."""
    root = os.path.join(work, "trees", name)
    if not ready:
        for rel, make in files:
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(make())
    return root

rng = random.Random(2026)
words = [b"player", b"zone", b"loaded", b"texture", b"mesh", b"sound", b"quest", b"guild", b"server",
         b"error", b"warning", b"frame", b"shader", b"npc", b"spawn", b"inventory", b"map", b"tile"]

def text_block(size):
    lines, length = [], 0
    while length < size:
        line = b"%08d " % rng.randrange(10**8) + b" ".join(rng.choice(words) for _ in range(rng.randint(4, 12))) + b"\n"
        lines.append(line)
        length += len(line)
    return b"".join(lines)[:size]

def text_file(size, seed):
    # Log-like text that compresses to about a third; every file differs.
    out, at = bytearray(), seed * 7919 % len(block)
    while len(out) < size:
        out += block[at:at + size - len(out)]
        at = 0
    return bytes(out)

# A folder that holds "ready" has its trees and published folders from an
# earlier run (--keep); anything else in it is made afresh.
ready = os.path.exists(os.path.join(work, "ready"))
www = os.path.join(work, "www")
if ready:
    print("using the trees and the published folders in", work, flush=True)
else:
    for leftover in ("trees", "www"):
        shutil.rmtree(os.path.join(work, leftover), ignore_errors=True)
    print("making the trees in", work, "...", flush=True)
    block = text_block(8 * MIB)
trees = {
    "random": make_tree("random", [("data/pack%02d.bin" % i, lambda: os.urandom(64 * MIB)) for i in range(16)]),
    "small": make_tree("small", [("data%02d/file%04d.bin" % (i % 20, i), lambda: os.urandom(16 * 1024))
                                 for i in range(2000)]),
    "text": make_tree("text", [("logs/part%02d.txt" % i, (lambda i=i: text_file(64 * MIB, i))) for i in range(8)]),
    "check-small": make_tree("check-small", [("data%03d/file%05d.bin" % (i % 200, i), lambda: os.urandom(4096))
                                             for i in range(20000)]),
    "check-large": make_tree("check-large", [("data/big%02d.bin" % i, lambda: os.urandom(50 * MIB)) for i in range(20)]),
    "manifest": make_tree("manifest", [("d%03d/f%06d.bin" % (i % 500, i), (lambda i=i: b"%d" % i * 4))
                                       for i in range(300000)]),
}
keys = {name: "%064x" % (0x5a656c7468 + n) for n, name in enumerate(trees)}
if not ready:
    print("publishing (the 300,000 entries take minutes) ...", flush=True)
    os.makedirs(www)
    for leftover in ("key.pem", "public-key"):
        if os.path.exists(os.path.join(work, leftover)):
            os.remove(os.path.join(work, leftover))
    with open(os.path.join(work, "public-key"), "w") as out:
        subprocess.run([publish, "keygen", "--out", os.path.join(work, "key.pem")], check=True, stdout=out)
    for name in trees:
        subprocess.run([publish, "build", "--key", os.path.join(work, "key.pem"), "--from", trees[name], "--to",
                        os.path.join(www, keys[name])], check=True, stdout=subprocess.DEVNULL)
    open(os.path.join(work, "ready"), "w").close()
public_key = open(os.path.join(work, "public-key")).read().strip().splitlines()[-1]

port = int(sys.argv[4])

def config_for(name):
    path = os.path.join(work, "config-%s.json" % name)
    with open(path, "w") as f:
        f.write('{"connection": {"server_address": "127.0.0.1", "server_port": %d, "use_https": false},'
                ' "access_keys": {"Zelth.Main": "%s"}, "default_client": "Zelth.Main",'
                ' "signing_keys": {"public": "%s"}, "require_signature": true}' % (port, keys[name], public_key))
    return path

def files_of(name):
    root = trees[name]
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)

def run_cli(install, config):
    """Runs updater-cli; gives (seconds in all, seconds from the first check)."""
    start = time.monotonic()
    child = subprocess.Popen([cli, "--install-dir", install, "--config", config], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
    first_check, last = None, b""
    for line in child.stdout:
        if first_check is None and line.startswith(b"Checking: "):
            first_check = time.monotonic()
        last = line
    status = child.wait()
    end = time.monotonic()
    if status != 0 or not last.startswith(b"Client "):
        sys.exit("updater-cli failed (status %d): %s" % (status, last.decode(errors="replace")))
    return end - start, end - (first_check or end)

def run_cli_to_file(install, config):
    """Runs updater-cli with its statuses going to a file, as to a log, which
    asks nothing of a reader for each line; gives the seconds from the first
    check to the end, the file being watched for that first check."""
    statuses = os.path.join(work, "statuses.txt")
    with open(statuses, "wb") as out, open(statuses, "rb") as watch:
        child = subprocess.Popen([cli, "--install-dir", install, "--config", config], stdout=out,
                                 stderr=subprocess.DEVNULL)
        first_check, seen = None, b""
        while first_check is None and child.poll() is None:
            seen += watch.read()
            if b"\nChecking: " in seen:
                first_check = time.monotonic()
            else:
                time.sleep(0.0002)
        status = child.wait()
        end = time.monotonic()
        last = (seen + watch.read()).splitlines()[-1]
    if status != 0 or not last.startswith(b"Client "):
        sys.exit("updater-cli failed (status %d): %s" % (status, last.decode(errors="replace")))
    return end - (first_check or end)

# The peak memory of a child counts what its parent held when it was
# started, so updater-cli is started for it from a small process of its own.
PEAK_WRAPPER = ("import os, subprocess, sys\n"
                "child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
                "_, status, usage = os.wait4(child.pid, 0)\n"
                "print(status, usage.ru_maxrss)\n")

def peak_of_cli(install, config):
    """Runs updater-cli once more; gives its peak memory (RSS) in MiB."""
    out = subprocess.run([sys.executable, "-c", PEAK_WRAPPER, cli, "--install-dir", install, "--config", config],
                         check=True, capture_output=True, text=True).stdout.split()
    if out[0] != "0":
        sys.exit("updater-cli failed (status %s)" % out[0])
    return int(out[1]) / 1024

def timed(command, **kwargs):
    start = time.monotonic()
    subprocess.run(command, check=True, **kwargs)
    return time.monotonic() - start

def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path

results = []  # (label, updater seconds, peer seconds, target)
peaks = {}

def download_case(label, name, compressed, target):
    config = config_for(name)
    base = "http://127.0.0.1:%d/%s/" % (port, keys[name])
    files = files_of(name)
    install, peer_out = os.path.join(work, "install-" + name), os.path.join(work, "peer-" + name)
    listing = os.path.join(work, "curl-%s.cfg" % name)
    with open(listing, "w") as f:
        for rel in files:
            f.write('url = "%s%s%s"\n' % (base, rel, ".gz" if compressed else ""))
            if not compressed:
                f.write('output = "%s"\n' % os.path.join(peer_out, rel))
    curl = ["curl", "-sS", "--fail", "--create-dirs", "-H", "Connection: close", "-K", listing]

    # Each side starts from the same state: what either side wrote before
    # is removed, so that no run shares the system's cache with the other
    # side's files.
    def clean():
        shutil.rmtree(install, ignore_errors=True)
        fresh(peer_out)
        os.makedirs(install)

    def peer():
        clean()
        if compressed:
            joined = os.path.join(peer_out, "joined")
            start = time.monotonic()
            subprocess.run(["bash", "-c", "set -o pipefail; " + shlex.join(curl) + " | gzip -dc > " +
                            shlex.quote(joined) + " && md5sum " + shlex.quote(joined) + " > /dev/null"],
                           check=True)
            return time.monotonic() - start
        start = time.monotonic()
        subprocess.run(curl, check=True)
        subprocess.run(["md5sum"] + [os.path.join(peer_out, rel) for rel in files], check=True,
                       stdout=subprocess.DEVNULL)
        return time.monotonic() - start

    ours, theirs = [], []
    for r in range(ROUNDS):
        for side in ((0, 1) if r % 2 == 0 else (1, 0)):
            if side == 0:
                clean()
                ours.append(run_cli(install, config)[0])
            else:
                theirs.append(peer())
    fresh(install)
    peaks[name] = peak_of_cli(install, config)
    shutil.rmtree(install, ignore_errors=True)
    shutil.rmtree(peer_out, ignore_errors=True)
    results.append((label, statistics.median(ours), statistics.median(theirs), target))

def check_case(label, name, target):
    config = config_for(name)
    install = os.path.join(work, "install-" + name)
    shutil.rmtree(install, ignore_errors=True)
    shutil.copytree(trees[name], install)
    run_cli(install, config)  # warms the cache and writes updater.ini
    paths = [os.path.join(install, rel) for rel in files_of(name)]
    to_pipe, to_file, theirs = [], [], []
    for r in range(ROUNDS):
        for side in ((0, 1) if r % 2 == 0 else (1, 0)):
            if side == 0:
                to_pipe.append(run_cli(install, config)[1])
                to_file.append(run_cli_to_file(install, config))
            else:
                theirs.append(timed(["md5sum"] + paths, stdout=subprocess.DEVNULL))
    shutil.rmtree(install, ignore_errors=True)
    results.append((label + ", statuses to a pipe", statistics.median(to_pipe), statistics.median(theirs),
                    target))
    results.append((label + ", statuses to a file", statistics.median(to_file), statistics.median(theirs),
                    target))

print("timing (%d rounds each, median) ..." % ROUNDS, flush=True)
download_case("16 x 64 MiB random, empty install", "random", False, 1.10)
download_case("2,000 x 16 KiB, empty install", "small", False, 1.30)
download_case("8 x 64 MiB text, .gz copies used", "text", True, 1.10)
check_case("check, 20,000 x 4 KiB", "check-small", 1.5)
check_case("check, 20 x 50 MiB", "check-large", 1.0)

# A run over the large manifest: 1,000 of its files missing.
install = os.path.join(work, "install-manifest")
shutil.rmtree(install, ignore_errors=True)
shutil.copytree(trees["manifest"], install)
for rel in files_of("manifest")[::300]:
    os.remove(os.path.join(install, rel))
manifest_peak = peak_of_cli(install, config_for("manifest"))
shutil.rmtree(install, ignore_errors=True)

print()
print("%-46s %12s %10s %7s %8s" % ("work", "updater-cli", "peer", "ratio", "target"))
for label, ours, theirs, target in results:
    ratio = ours / theirs
    print("%-46s %10.3f s %8.3f s %7.2f %6s %s" % (label, ours, theirs, ratio, "<= %.2f" % target,
                                                 "met" if ratio <= target else "NOT MET"))

largest_copy = max(os.path.getsize(os.path.join(www, keys["text"], rel + ".gz")) for rel in files_of("text"))
print()
print("%-46s %10s %10s" % ("peak memory (RSS)", "measured", "target"))
for label, peak, target in (
        ("plain download, 64 MiB files", peaks["random"], 64 + 40),
        ("compressed download, 64 MiB files", peaks["text"], largest_copy / MIB + 64 + 40),
        ("run over 300,000 entries, 1,000 missing", manifest_peak, 200)):
    print("%-46s %6.0f MiB %6.0f MiB %s" % (label, peak, target, "met" if peak <= target else "NOT MET"))
PY
