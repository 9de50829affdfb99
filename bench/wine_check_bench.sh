#!/usr/bin/env bash
# updater-cli.exe under Wine against plain Win32 loops built from the same
# tree, on the same files, served by nginx on 127.0.0.1. A figure, not a
# test; run on demand:
#
#   bash bench/wine_check_bench.sh [FILES [SMALL LARGE]]
#
# Check phase: FILES files of 4 KiB in 100 folders (5000 by default), all in
# place. updater-cli.exe is timed from its first "Checking: " line to its
# end, against check_loop.exe (CreateFileW, ReadFile to the end, CloseHandle
# and one line to the pipe per file) from its first line to its end. The
# Linux build's check phase stands beside it, against md5sum over the same
# files. Target: at most 3 times the plain loop. Each file costs the updater
# two opens where the loop makes one (its path is resolved afresh for its
# confinement, which shows the game folder too when the path is met as
# written; then it is digested), and two lines of output.
#
# Download phase, none of the files in place (their folders are): LARGE
# files of 32 MiB (4) and SMALL files of 16 KiB (1000), each set timed from
# the first "Downloading (" line to the end, against download_loop.exe (a GET
# of each file into memory on a connection of its own, BCrypt MD5, write,
# rename), also with a WinHTTP session per file (the updater keeps one per
# server for its run; each request still has a connection of its own).
# The small files once more with proxy variables that leave 127.0.0.1 out: a
# fresh prefix holds no Internet settings, which WinHTTP takes as "detect the
# proxy automatically", and the updater then asks the detection once per run
# (each ask costs about 10 ms under Wine); the variables take even that away.
# Target: at most 1.3 times the plain loop.
#
# Both output streams of every program go to pipes that are read as they
# are written. The check phase is the best of five rounds, the downloads of
# three, in which the sides take turns. NATIVE=build/test and
# WINDOWS=build/windows name the two builds; the needed targets are built
# there first. The trees and the Wine prefix are made under /tmp and removed
# afterwards.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
native="${NATIVE:-$root/build/test}"
windows="${WINDOWS:-$root/build/windows}"
files="${1:-5000}"
small="${2:-1000}"
large="${3:-4}"

if [[ ! -f "$native/build.ninja" ]]; then
  cmake -S "$root" -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
if [[ ! -f "$windows/build.ninja" ]]; then
  (cd "$root" && cmake --preset windows -B "$windows" -DUPDATER_ALLOW_SAMPLE_DEPLOYMENT=ON >/dev/null)
fi
cmake --build "$native" -j 5 --target updater-cli updater-publish >/dev/null
cmake --build "$windows" -j 5 --target updater-cli check_loop download_loop >/dev/null

work="$(mktemp -d /tmp/wine-check-bench.XXXXXX)"
export WINEPREFIX="$work/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY
source "$root/bench/lib/nginx.sh"
cleanup() {
  nginx_stop "$work/nginx"
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$WINEPREFIX"
wineserver -p
wineboot -i 2>/dev/null
ports=()
for tree in check small large; do
  ports+=("$(nginx_free_port)")
done
nginx_start "$work/nginx" "127.0.0.1:${ports[0]}=$work/www/check" "127.0.0.1:${ports[1]}=$work/www/small" \
  "127.0.0.1:${ports[2]}=$work/www/large"

python3 - "$work" "$native" "$windows" "$files" "$small" "$large" "${ports[@]}" <<'PY'
import os, random, shutil, subprocess, sys, threading, time

work, native, windows = sys.argv[1:4]
files, small, large = (int(v) for v in sys.argv[4:7])
publish = os.path.join(native, "tools", "updater-publish")
cli = os.path.join(native, "cli", "updater-cli")
cli_exe = os.path.join(windows, "cli", "updater-cli.exe")
check_loop = os.path.join(windows, "tests", "check_loop.exe")
download_loop = os.path.join(windows, "tests", "download_loop.exe")
key = "5a656c74682e4d61696e0000000000000000000000000000000000000000bec4"
rng = random.Random(2026)


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def make_tree(name, sizes):
    """The files of one tree, each in one of 100 folders; their relative paths."""
    tree = os.path.join(work, name, "game")
    paths = []
    for i, size in enumerate(sizes):
        rel = "data%03d/file%06d.bin" % (i % 100, i)
        os.makedirs(os.path.join(tree, os.path.dirname(rel)), exist_ok=True)
        with open(os.path.join(tree, rel), "wb") as f:
            f.write(rng.randbytes(size))
        paths.append(rel)
    paths.sort()
    with open(os.path.join(work, name, "list.txt"), "w") as f:
        f.write("".join(p + "\n" for p in paths))
    subprocess.run([publish, "build", "--key", os.path.join(work, "key.pem"), "--from", tree, "--to",
                    os.path.join(work, "www", name, key)], check=True, stdout=subprocess.DEVNULL)
    return tree, paths


public_key = subprocess.run([publish, "keygen", "--out", os.path.join(work, "key.pem")], check=True,
                            capture_output=True, text=True).stdout.strip().splitlines()[-1]
print(f"making {files} files of 4 KiB, {small} of 16 KiB and {large} of 32 MiB under {work} ...", flush=True)
check_tree, check_paths = make_tree("check", [4096] * files)
download_paths = {"small": make_tree("small", [16384] * small)[1], "large": make_tree("large", [32 << 20] * large)[1]}
check_install = os.path.join(work, "check", "install")
shutil.copytree(check_tree, check_install)
for name, paths in download_paths.items():
    for rel in paths:
        os.makedirs(os.path.join(work, name, "install", os.path.dirname(rel)), exist_ok=True)

trees = ("check", "small", "large")
ports = dict(zip(trees, (int(p) for p in sys.argv[7:10])))


def config_for(name):
    path = os.path.join(work, name, "config.json")
    with open(path, "w") as f:
        f.write('{"connection": {"server_address": "127.0.0.1", "server_port": %d, "use_https": false},'
                ' "access_keys": {"Zelth.Main": "%s"}, "default_client": "Zelth.Main",'
                ' "signing_keys": {"public": "%s"}, "require_signature": true}' % (ports[name], key, public_key))
    return path


def timed(command, start_prefix, env=None):
    """Seconds from the first line that starts with start_prefix to the end."""
    # Both streams go to pipes that are read as the program writes, as a
    # harness that reads the program has them.
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=None if env is None else {**os.environ, **env})
    drain = threading.Thread(target=lambda: [None for _ in child.stderr])
    drain.start()
    first, last = None, ""
    for line in child.stdout:
        if first is None and line.startswith(start_prefix):
            first = time.monotonic()
        last = line.rstrip("\n")
    status = child.wait()
    end = time.monotonic()
    drain.join()
    if status != 0 or first is None:
        sys.exit(f"{command[0]}: exit status {status}, last line: {last}")
    return end - first


def clear_install(name):
    for rel in download_paths[name]:
        try:
            os.remove(os.path.join(work, name, "install", rel))
        except FileNotFoundError:
            pass


configs = {name: config_for(name) for name in trees}
check_config = configs["check"]

sides = {
    "wine_cli": lambda: timed(["wine", cli_exe, "--install-dir", windows_path(check_install), "--config",
                               windows_path(check_config)], "Checking: "),
    "wine_loop": lambda: timed(["wine", check_loop, windows_path(check_install),
                                windows_path(os.path.join(work, "check", "list.txt"))], "Checking: "),
    "linux_cli": lambda: timed([cli, "--install-dir", check_install, "--config", check_config], "Checking: "),
    "md5sum": lambda: timed(["sh", "-c", 'echo start; cd "$0" && exec md5sum "$@"', check_install]
                            + check_paths, "start"),
}

def download_cli(name, env=None):
    clear_install(name)
    return timed(["wine", cli_exe, "--install-dir", windows_path(os.path.join(work, name, "install")),
                  "--config", windows_path(configs[name])], "Downloading (", env)

def download_plain(name, *options):
    clear_install(name)
    return timed(["wine", download_loop, str(ports[name]), key,
                  windows_path(os.path.join(work, name, "install")),
                  windows_path(os.path.join(work, name, "list.txt")), *options], "Downloading: ")

for name in ("large", "small"):
    sides[name + "_cli"] = lambda name=name: download_cli(name)
    sides[name + "_loop"] = lambda name=name: download_plain(name)
sides["small_loop_sessions"] = lambda: download_plain("small", "--session-per-file")
# A fresh prefix has no Internet settings, which WinHTTP reads as
# "detect the proxy automatically": the updater then asks the detection
# once per run. Proxy variables that leave 127.0.0.1 out take that away.
sides["small_cli_no_detection"] = lambda: download_cli(
    "small", {"http_proxy": "http://localhost:9", "no_proxy": "127.0.0.1"})

# The check phase takes seconds and varies with the machine's load: it
# gets five rounds, the downloads three.
best = {}
for round in range(5):
    for name, run in sides.items():
        if round >= 3 and not name.startswith(("wine_", "linux_", "md5sum")):
            continue
        seconds = run()
        best[name] = min(best.get(name, seconds), seconds)

def line(label, ours, theirs, theirs_label, target=None):
    ratio = ours / theirs
    verdict = "" if target is None else f" (target <= {target}: {'met' if ratio <= target else 'MISSED'})"
    print(f"{label}: {ours:.2f} s, {theirs_label} {theirs:.2f} s, {ratio:.2f}x{verdict}")

print(f"check phase over {files} files of 4 KiB in 100 folders, all in place (best of 5 rounds)")
line("  Wine:  updater-cli.exe check phase", best["wine_cli"], best["wine_loop"], "plain Win32 loop", 3.0)
line("  Linux: updater-cli check phase", best["linux_cli"], best["md5sum"], "md5sum")
print("download phase, none of the files in place (best of 3 rounds)")
line(f"  Wine:  {large} files of 32 MiB", best["large_cli"], best["large_loop"], "plain WinHTTP loop", 1.3)
line(f"  Wine:  {small} files of 16 KiB", best["small_cli"], best["small_loop"], "plain WinHTTP loop", 1.3)
line(f"  Wine:  {small} files of 16 KiB", best["small_cli"], best["small_loop_sessions"],
     "the loop with a WinHTTP session per file")
line(f"  Wine:  {small} files of 16 KiB, no proxy detection", best["small_cli_no_detection"],
     best["small_loop"], "plain WinHTTP loop", 1.3)
PY
