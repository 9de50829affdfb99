#!/usr/bin/env python3
"""End-to-end runs of the Windows console updater under Wine.

A sample game is published with the build machine's updater-publish and
served by a real nginx on 127.0.0.1; updater-cli.exe, under Wine, brings it
into a fresh folder, finds that folder up to date the next time, and ends
each tampering of the served folder in its outcome.

    windows_e2e_test.py --publish PATH --cli PATH [--nginx PATH]

Wine's own settings (WINEPREFIX, WINEDEBUG, a running wineserver) come from
the environment, as for every other test of the Windows build.
"""

import argparse
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ACCESS_KEY = "e2e0c1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e"
# A second client folder: a game of many small files, whose manifest is far
# larger than the sample's.
LARGE_KEY = "e2e1c1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e"
CLIENT = "Demo.Main"
UP_TO_DATE = "Client 'Demo.Main' is up to date! Ready to play."
REFUSED = ("Security error: manifest.json: signature verification failed - refusing to use it. The server may be "
           "compromised, or the signing keys are out of sync.")

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what, flush=True)


def noise(n):
    rng = random.Random(42)
    return bytes(rng.randrange(256) for _ in range(n))


def text(n):
    line = b"Orvanel keeps its maps as plain lines of text. "
    return (line * (n // len(line) + 1))[:n]


def write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


def tree(root):
    """Every file below `root` by its relative path, without the updater's own files beside the game's."""
    files = {}
    for path in sorted(root.rglob("*")):
        if path.is_file():
            rel = path.relative_to(root).as_posix()
            if rel not in ("updater.ini", "updater.lock", "updater-record.json"):
                files[rel] = path.read_bytes()
    return files


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """nginx on 127.0.0.1 serving `root` as it lies, everything in a folder of its own."""

    def __init__(self, program, root, work):
        self.prefix = work / "nginx"
        (self.prefix / "tmp").mkdir(parents=True)
        for attempt in range(5):
            self.port = free_port()
            conf = self.prefix / "nginx.conf"
            p = str(self.prefix)
            conf.write_text(
                "daemon off;\nworker_processes 1;\n"
                f"pid {p}/nginx.pid;\nerror_log {p}/error.log warn;\n"
                "events { worker_connections 64; }\n"
                "http {\n"
                "  log_format request '$request $status';\n"
                f"  access_log {p}/access.log request;\n"
                f"  client_body_temp_path {p}/tmp/body;\n  proxy_temp_path {p}/tmp/proxy;\n"
                f"  fastcgi_temp_path {p}/tmp/fastcgi;\n  uwsgi_temp_path {p}/tmp/uwsgi;\n"
                f"  scgi_temp_path {p}/tmp/scgi;\n"
                "  types { application/json json; }\n  default_type application/octet-stream;\n  gzip off;\n"
                f"  server {{\n    listen 127.0.0.1:{self.port};\n    root {root};\n"
                "    location / { autoindex off; }\n  }\n}\n")
            self.process = subprocess.Popen(
                [program, "-p", p + "/", "-c", str(conf), "-e", p + "/error.log"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(2000):
                if self.process.poll() is not None:
                    break
                try:
                    with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                        return
                except OSError:
                    time.sleep(0.005)
            self.stop()
        raise RuntimeError("nginx did not start: " + (self.prefix / "error.log").read_text(errors="replace"))

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait()

    def access_log(self):
        log = self.prefix / "access.log"
        return log.read_text(errors="replace") if log.exists() else ""


def windows_path(path):
    # Wine reaches the build machine's files through drive Z:.
    return "Z:" + str(path).replace("/", "\\")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--publish", required=True)
    parser.add_argument("--cli", required=True)
    parser.add_argument("--nginx", default=shutil.which("nginx") or "/usr/sbin/nginx")
    args = parser.parse_args()

    def publish(*arguments):
        done = subprocess.run([args.publish, *arguments], capture_output=True)
        if done.returncode != 0:
            raise RuntimeError(f"updater-publish {arguments[0]} failed: {done.stderr.decode(errors='replace')}")
        return done.stdout.decode().splitlines()

    with tempfile.TemporaryDirectory(prefix="updater-wine-e2e-") as scratch:
        work = Path(scratch)
        # Run as root, nginx hands its worker to "nobody", which must be able
        # to read the served folder.
        work.chmod(0o755)
        game, www = work / "game", work / "www"
        write(game / "system/orvanel.exe", noise(40000))
        write(game / "data/maps/first map.txt", text(60000))
        write(game / "data/\u00e9quipe #2.cfg", b"team=2\n")
        write(game / "readme.txt", b"Welcome.\n")
        public_hex = publish("keygen", "--out", str(work / "key.pem"))[0]
        publish("build", "--key", str(work / "key.pem"), "--from", str(game), "--to", str(www / ACCESS_KEY))
        large_game = work / "large game"
        for i in range(2000):
            write(large_game / f"data/pack{i % 20:02d}/entry{i:05d}.txt", b"%d\n" % i)
        publish("build", "--key", str(work / "key.pem"), "--from", str(large_game), "--to",
                str(www / LARGE_KEY))
        served = www / ACCESS_KEY
        nginx = Nginx(args.nginx, www, work)
        installs = 0

        def update(install, key, access_key=ACCESS_KEY):
            config = work / "config.json"
            config.write_text(
                '{"connection": {"server_address": "127.0.0.1", "server_port": %d, "use_https": false},\n'
                ' "access_keys": {"%s": "%s"}, "default_client": "%s",\n'
                ' "signing_keys": {"public": "%s"}, "require_signature": true}\n'
                % (nginx.port, CLIENT, access_key, CLIENT, key))
            done = subprocess.run(
                ["wine", args.cli, "--install-dir", windows_path(install), "--config", windows_path(config),
                 "--client", CLIENT], capture_output=True, timeout=300)
            lines = done.stdout.decode("utf-8", errors="replace").replace("\r\n", "\n").splitlines()
            return done.returncode, lines

        def fresh_install():
            nonlocal installs
            installs += 1
            folder = work / f"install {installs} \u00e9t\u00e9"
            folder.mkdir()
            return folder

        try:
            # A fresh folder is installed whole; the next time it is up to date.
            install = fresh_install()
            status, lines = update(install, public_hex)
            check(status == 0, f"first run exits 0, not {status}: {lines}")
            check(lines[:1] == ["Connecting to server (Demo.Main)..."], f"first status: {lines[:1]}")
            check(lines[-1:] == [UP_TO_DATE], f"first run ends up to date: {lines[-1:]}")
            check(tree(install) == tree(game), "the installation holds the published game")
            log = nginx.access_log()
            check(f"GET /{ACCESS_KEY}/data/maps/first%20map.txt.gz HTTP/1.1 200" in log,
                  "the compressible map came as its compressed copy")
            check(f"GET /{ACCESS_KEY}/data/maps/first%20map.txt HTTP/1.1" not in log,
                  "the plain map was not fetched")
            check(f"GET /{ACCESS_KEY}/data/%C3%A9quipe%20%232.cfg HTTP/1.1 200" in log,
                  "the name beyond ASCII was asked for percent-encoded")
            status, lines = update(install, public_hex)
            check(status == 0, f"second run exits 0, not {status}")
            check(not any(line.startswith("Downloading") for line in lines), f"second run downloads nothing: {lines}")
            check(lines[-1:] == [UP_TO_DATE], f"second run ends up to date: {lines[-1:]}")

            # A manifest of thousands of entries (far beyond 64 KiB) verifies and installs.
            manifest_size = (www / LARGE_KEY / "manifest.json").stat().st_size
            check(manifest_size > 65536, f"the large manifest has {manifest_size} bytes")
            install = fresh_install()
            status, lines = update(install, public_hex, LARGE_KEY)
            check(status == 0 and lines[-1:] == [UP_TO_DATE],
                  f"a manifest of {manifest_size} bytes: exit status {status}, last line {lines[-1:]}")
            check(tree(install) == tree(large_game), "the installation holds the large game")

            # What was changed on the server after publishing ends the run in its outcome.
            def replace_game_file():
                write(served / "system/orvanel.exe", b"not the game")

            def damage_compressed_copy():
                write(served / "data/maps/first map.txt.gz", b"garbage")

            def edit_manifest():
                manifest = (served / "manifest.json").read_bytes()
                at = manifest.index(b"{") + 1
                extra = b'\n  "extra.txt": {"hash": "0123456789abcdef0123456789abcdef"},'
                write(served / "manifest.json", manifest[:at] + extra + manifest[at:])

            def remove_signature():
                (served / "manifest.json.sig").unlink()

            rows = [
                ("a game file replaced", replace_game_file, False, 1,
                 "Error: system/orvanel.exe: downloaded file hash mismatch"),
                ("a compressed copy damaged: the plain file is taken without a word", damage_compressed_copy, False,
                 0, UP_TO_DATE),
                ("the manifest edited", edit_manifest, False, 2, REFUSED),
                ("the signature file removed", remove_signature, False, 2, REFUSED),
                ("signed by another key than the updater's", lambda: None, True, 2, REFUSED),
            ]
            kept = {rel: (served / rel).read_bytes() for rel in
                    ["manifest.json", "manifest.json.sig", "system/orvanel.exe", "data/maps/first map.txt.gz"]}
            for name, tamper, wrong_key, expected_status, last_line in rows:
                tamper()
                install = fresh_install()
                status, lines = update(install, "1" * 64 if wrong_key else public_hex)
                check(status == expected_status, f"{name}: exit status {status}, not {expected_status}")
                check(lines[-1:] == [last_line], f"{name}: last line {lines[-1:]}")
                if expected_status == 0:
                    check(tree(install) == tree(game), f"{name}: the installation holds the published game")
                if expected_status == 2:
                    check(tree(install) == {}, f"{name}: nothing is installed")
                for rel, data in kept.items():
                    write(served / rel, data)
        finally:
            nginx.stop()

    if failures:
        print(f"{len(failures)} checks failed", flush=True)
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
