#!/usr/bin/env python3
"""Releases under load, on 127.0.0.1 only: nginx serves a site, WORKERS
console updaters (updater-cli) bring installations of their own up to date
in a loop, while the client folder switches under them, in each round:
n -> n+1 -> rollback to n -> n+2 -> (a release of n's files again).

Every run is judged:
- a run that reported success must leave every file of one release's game
  manifest with that manifest's digest (the manifest it read);
- a failed run must end in "Error: ..." (exit 1) or in the security outcome
  of a manifest and a signature taken from two sides of a switch (exit 2);
- the next run of the same updater after a failure must succeed, unless it
  too straddled a switch.

Prints the counts and how many runs straddled a switch. Bounded by ROUNDS
and by a time limit. Run by bench/release_load_bench.sh.
"""
import collections
import hashlib
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

ACCESS_KEY = "5a656c74682e4d61696e0000000000000000000000000000000000000000bec4"
CLIENT = "Zelth.Main"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def make_tree(root, seed, base=None, change=0.0):
    """A game of small and middling files; with `base`, a copy of that tree
    in which a share `change` of the files get new bytes."""
    rng = random.Random(seed)
    if base is not None:
        shutil.copytree(base, root)
        paths = sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)
        for p in rng.sample(paths, max(1, int(len(paths) * change))):
            with open(os.path.join(root, p), "r+b") as f:
                f.write(rng.randbytes(64))
        return
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(400)]
    for i in range(240):
        folder = os.path.join(root, "pack%02d" % (i % 12))
        os.makedirs(folder, exist_ok=True)
        size = rng.choice([2 << 10, 16 << 10, 64 << 10, 256 << 10])
        if i % 2:
            data = rng.randbytes(size)
        else:
            data = bytearray()
            while len(data) < size:
                data += b" ".join(rng.choices(words, k=10)) + b"\n"
            data = bytes(data[:size])
        with open(os.path.join(folder, "file%03d.dat" % i), "wb") as f:
            f.write(data)


def nginx_conf(root, prefix, port):
    return f"""daemon off;
worker_processes 2;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path {prefix}/tmp/body;
  proxy_temp_path {prefix}/tmp/proxy;
  fastcgi_temp_path {prefix}/tmp/fastcgi;
  uwsgi_temp_path {prefix}/tmp/uwsgi;
  scgi_temp_path {prefix}/tmp/scgi;
  types {{ application/json json; }}
  default_type application/octet-stream;
  gzip off;
  server {{
    listen 127.0.0.1:{port};
    root {root};
    location / {{ autoindex off; }}
  }}
}}
"""


def md5(path):
    try:
        with open(path, "rb") as f:
            return hashlib.md5(f.read()).hexdigest()
    except OSError:
        return None


def main():
    publish, cli, work = sys.argv[1], sys.argv[2], sys.argv[3]
    workers = int(os.environ.get("WORKERS", "8"))
    rounds = int(os.environ.get("ROUNDS", "3"))
    pause = float(os.environ.get("PAUSE", "1.0"))
    limit = float(os.environ.get("LIMIT", "120"))

    site = os.path.join(work, "site")
    os.makedirs(site)
    public_key = subprocess.run([publish, "keygen", "--out", os.path.join(work, "key.pem")], check=True,
                                stdout=subprocess.PIPE, text=True).stdout.split()[-1]
    games = {"n": os.path.join(work, "game-n")}
    make_tree(games["n"], 1)
    make_tree(os.path.join(work, "game-n1"), 2, base=games["n"], change=0.3)
    games["n+1"] = os.path.join(work, "game-n1")
    make_tree(os.path.join(work, "game-n2"), 3, base=games["n"], change=0.3)
    games["n+2"] = os.path.join(work, "game-n2")

    def release(game):
        # The first release starts the client on the empty site.
        first = [] if os.path.exists(os.path.join(site, ".releases", ACCESS_KEY)) else ["--new-client"]
        out = subprocess.run([publish, "release", "--key", os.path.join(work, "key.pem"), "--from", games[game],
                              "--site", site, "--client", ACCESS_KEY] + first, check=True, stdout=subprocess.PIPE,
                             text=True).stdout
        return int(out.split()[1])

    manifests = {}

    def remember(number):
        with open(os.path.join(site, ".releases", ACCESS_KEY, str(number), "manifest.json")) as f:
            manifests[number] = {p: e["hash"] for p, e in json.load(f).items()}

    remember(release("n"))

    prefix = os.path.join(work, "nginx")
    os.makedirs(os.path.join(prefix, "tmp"))
    port = free_port()
    with open(os.path.join(prefix, "nginx.conf"), "w") as f:
        f.write(nginx_conf(site, prefix, port))
    nginx = subprocess.Popen(["/usr/sbin/nginx", "-p", prefix + "/", "-c", os.path.join(prefix, "nginx.conf"),
                              "-e", os.path.join(prefix, "error.log")])
    for _ in range(400):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            break
        except OSError:
            time.sleep(0.01)
    config = os.path.join(work, "config.json")
    with open(config, "w") as f:
        json.dump({"connection": {"server_address": "127.0.0.1", "server_port": port, "use_https": False},
                   "access_keys": {CLIENT: ACCESS_KEY}, "default_client": CLIENT,
                   "signing_keys": {"public": public_key}, "require_signature": True}, f)

    # Every switch of the link, with the moment it was seen (polled).
    switches = []
    stop = threading.Event()
    link = os.path.join(site, ACCESS_KEY)

    def watch():
        # A switch happened between the poll before and the one that saw
        # it: the window is kept whole, however long the poll was held up.
        last = os.readlink(link)
        polled = time.monotonic()
        while not stop.is_set():
            now = os.readlink(link)
            seen = time.monotonic()
            if now != last:
                switches.append((polled, seen))
                last = now
            polled = seen
            time.sleep(0.0005)

    runs = []  # (worker, start, end, status, last line, judged)
    lock = threading.Lock()

    def worker(w):
        install = os.path.join(work, "install-%d" % w)
        os.makedirs(install)
        while not stop.is_set():
            start = time.monotonic()
            p = subprocess.run([cli, "--install-dir", install, "--config", config, "--client", CLIENT],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            end = time.monotonic()
            lines = p.stdout.splitlines()
            last = lines[-1] if lines else ""
            judged = "ok"
            if p.returncode == 0:
                matching = [n for n, m in list(manifests.items())
                            if all(md5(os.path.join(install, path)) == h for path, h in m.items())]
                if not matching:
                    judged = "success with a file that matches no manifest"
            elif p.returncode == 1 and last.startswith("Error: "):
                judged = "error"
            elif p.returncode == 2 and last.startswith("Security error: ") and "signature verification failed" in last:
                judged = "security"
            else:
                judged = "unexpected outcome %d: %s" % (p.returncode, last)
            with lock:
                runs.append((w, start, end, p.returncode, last, judged))

    watcher = threading.Thread(target=watch)
    watcher.start()
    pool = [threading.Thread(target=worker, args=(w,)) for w in range(workers)]
    began = time.monotonic()
    for t in pool:
        t.start()
    try:
        for r in range(rounds):
            if time.monotonic() - began > limit:
                break
            time.sleep(pause)
            remember(release("n+1"))
            time.sleep(pause)
            subprocess.run([publish, "rollback", "--key", os.path.join(work, "key.pem"), "--site", site,
                            "--client", ACCESS_KEY], check=True,
                           stdout=subprocess.DEVNULL)
            time.sleep(pause)
            remember(release("n+2"))
            time.sleep(pause)
            remember(release("n"))
        time.sleep(pause)
    finally:
        stop.set()
        for t in pool:
            t.join()
        watcher.join()
        nginx.terminate()
        nginx.wait()

    def straddles(start, end):
        return any(start <= seen and before <= end for before, seen in switches)

    counts = collections.Counter()
    kinds = collections.Counter()
    bad_next = 0
    by_worker = collections.defaultdict(list)
    for run in sorted(runs, key=lambda r: r[1]):
        by_worker[run[0]].append(run)
    for w, seq in by_worker.items():
        for i, (_, start, end, status, last, judged) in enumerate(seq):
            s = straddles(start, end)
            counts["runs"] += 1
            counts["straddled a switch"] += s
            counts[judged] += 1
            if judged in ("error", "security"):
                kinds[(judged, last.split(":")[-1].strip() if judged == "error" else "signature")] += 1
                counts["failures that straddled a switch"] += s
                if i + 1 < len(seq):
                    _, ns, ne, nstatus, _, _ = seq[i + 1]
                    if nstatus != 0 and not straddles(ns, ne):
                        bad_next += 1
    print("updaters: %d, switches: %d (releases and rollbacks), time: %.1f s" %
          (workers, len(switches), time.monotonic() - began))
    print("runs:                                   %d" % counts["runs"])
    print("runs that straddled a switch:           %d" % counts["straddled a switch"])
    print("succeeded, every file as its manifest:  %d" % counts["ok"])
    print("failed with \"Error: ...\":               %d" % counts["error"])
    print("failed with the security outcome:       %d" % counts["security"])
    print("failures that straddled a switch:       %d" % counts["failures that straddled a switch"])
    for (kind, what), n in sorted(kinds.items()):
        print("    %-8s %-48s %d" % (kind, what[:48], n))
    wrong = sum(n for k, n in counts.items() if k.startswith("success with") or k.startswith("unexpected"))
    print("successes with a wrong file, unexpected outcomes: %d (target 0)" % wrong)
    print("failures whose next run failed without a switch: %d (target 0)" % bad_next)
    for k, n in counts.items():
        if k.startswith("success with") or k.startswith("unexpected"):
            print("    %s: %d" % (k, n))
    return 0 if wrong == 0 and bad_next == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
