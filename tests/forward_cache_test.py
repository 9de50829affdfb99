#!/usr/bin/env python3
"""A new release reaches a player behind a forward cache.

squid, with Debian's own configuration (listening on 127.0.0.1 alone, with
a cache folder of this test's own), stands between updater-cli and nginx, as
an office's or an ISP's cache does. The cache is filled with release 1;
after release 2 it still answers a plain request for the game manifest with
release 1's bytes, while the updater, which asks every cache to check with
the server, installs release 2.

    forward_cache_test.py --publish PATH --cli PATH [--nginx PATH] [--squid PATH]
"""

import argparse
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from windows_e2e_test import Nginx, free_port, tree, write  # noqa: E402

ACCESS_KEY = "cac4e0c1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d"
CLIENT = "Demo.Main"
UP_TO_DATE = "Client 'Demo.Main' is up to date! Ready to play."
DAY = 24 * 3600
# The exit status that CTest counts as a skipped test (SKIP_RETURN_CODE).
SKIPPED = 77


class Squid:
    """squid in the foreground, on a free port of 127.0.0.1, in a folder of its own."""

    def __init__(self, program, work):
        self.folder = work / "squid"
        (self.folder / "cache").mkdir(parents=True)
        debian = Path("/etc/squid/squid.conf").read_text()
        if "\nhttp_port 3128\n" not in debian:
            raise RuntimeError("Debian's squid.conf has no 'http_port 3128' line to replace")
        # Run as root, squid works as Debian's "proxy" user.
        if os.geteuid() == 0:
            user = pwd.getpwnam("proxy")
            for path in [self.folder, self.folder / "cache"]:
                os.chown(path, user.pw_uid, user.pw_gid)
        f = str(self.folder)
        for attempt in range(5):
            self.port = free_port()
            conf = self.folder / "squid.conf"
            conf.write_text(
                debian.replace("\nhttp_port 3128\n", f"\nhttp_port 127.0.0.1:{self.port}\n")
                + f"\ncache_dir ufs {f}/cache 16 4 16\ncoredump_dir {f}/cache\n"
                f"pid_filename {f}/squid.pid\naccess_log stdio:{f}/access.log\ncache_log {f}/cache.log\n"
                "shutdown_lifetime 0 seconds\n")
            subprocess.run([program, "-z", "-N", "-f", str(conf)], capture_output=True, timeout=60)
            self.process = subprocess.Popen([program, "-N", "-f", str(conf)],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(3000):
                if self.process.poll() is not None:
                    break
                try:
                    with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                        return
                except OSError:
                    time.sleep(0.005)
            self.stop()
        log = self.folder / "cache.log"
        raise RuntimeError("squid did not start: " + (log.read_text(errors="replace") if log.exists() else ""))

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def plain_get(self, url):
        """`url` through the cache as a client without cache headers asks for it."""
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({"http": f"http://127.0.0.1:{self.port}"}))
        with opener.open(url, timeout=30) as response:
            return response.read()


def age_site(www, days):
    """Every file of the site as last written `days` ago: a cache then keeps
    it for a day or more by the usual rule (a fifth of its age)."""
    when = time.time() - days * DAY
    for folder, _, files in os.walk(www):
        for name in files:
            path = os.path.join(folder, name)
            if not os.path.islink(path):
                os.utime(path, (when, when))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--publish", required=True)
    parser.add_argument("--cli", required=True)
    parser.add_argument("--nginx", default=shutil.which("nginx") or "/usr/sbin/nginx")
    parser.add_argument("--squid", default=shutil.which("squid") or "/usr/sbin/squid")
    args = parser.parse_args()
    # A build of only some targets (the sanitizer stages) has neither.
    missing = [path for path in (args.publish, args.cli) if not os.access(path, os.X_OK)]
    if missing:
        print("not built: " + ", ".join(missing))
        return SKIPPED

    def publish(*arguments):
        done = subprocess.run([args.publish, *arguments], capture_output=True)
        if done.returncode != 0:
            raise RuntimeError(f"updater-publish {arguments[0]} failed: {done.stderr.decode(errors='replace')}")
        return done.stdout.decode().splitlines()

    failures = []

    def check(condition, what):
        if not condition:
            failures.append(what)
            print("FAILED: " + what, flush=True)

    with tempfile.TemporaryDirectory(prefix="updater-forward-cache-") as scratch:
        work = Path(scratch)
        # Run as root, nginx and squid hand their work to other users.
        work.chmod(0o755)
        game, www = work / "game", work / "www"
        write(game / "readme.txt", b"Release one.\n")
        write(game / "data/map.txt", b"The first map.\n" * 100)
        key = str(work / "key.pem")
        public_hex = publish("keygen", "--out", key)[0]
        publish("build", "--key", key, "--from", str(game), "--to", str(www / ACCESS_KEY))
        age_site(www, 30)
        nginx = Nginx(args.nginx, www, work)
        squid = None
        try:
            squid = Squid(args.squid, work)
            config = work / "config.json"
            config.write_text(
                '{"connection": {"server_address": "127.0.0.1", "server_port": %d, "use_https": false},\n'
                ' "access_keys": {"%s": "%s"}, "default_client": "%s",\n'
                ' "signing_keys": {"public": "%s"}, "require_signature": true}\n'
                % (nginx.port, CLIENT, ACCESS_KEY, CLIENT, public_hex))
            proxy = f"http://127.0.0.1:{squid.port}"
            environment = {name: value for name, value in os.environ.items()
                           if name.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
            environment["http_proxy"] = proxy

            def update(install):
                done = subprocess.run([args.cli, "--install-dir", str(install), "--config", str(config),
                                       "--client", CLIENT], capture_output=True, timeout=120, env=environment)
                return done.returncode, done.stdout.decode(errors="replace").splitlines()

            install = work / "install"
            install.mkdir()
            status, lines = update(install)
            check(status == 0 and lines[-1:] == [UP_TO_DATE], f"release 1: exit {status}, {lines[-1:]}")
            check(tree(install) == tree(game), "release 1 is installed")
            manifest_url = f"http://127.0.0.1:{nginx.port}/{ACCESS_KEY}/manifest.json"
            release_1 = (www / ACCESS_KEY / "manifest.json").read_bytes()
            check(squid.plain_get(manifest_url) == release_1, "the cache holds release 1's manifest")

            write(game / "readme.txt", b"Release two.\n")
            write(game / "data/map.txt", b"The second map.\n" * 100)
            publish("release", "--key", key, "--from", str(game), "--site", str(www), "--client", ACCESS_KEY)
            age_site(www, 20)
            release_2 = (www / ACCESS_KEY / "manifest.json").read_bytes()
            check(release_2 != release_1, "release 2 has a manifest of its own")
            # What every client that does not ask to check gets: release 1.
            check(squid.plain_get(manifest_url) == release_1, "the cache still answers with release 1's manifest")

            status, lines = update(install)
            check(status == 0 and lines[-1:] == [UP_TO_DATE], f"release 2: exit {status}, {lines}")
            check(tree(install) == tree(game), "release 2 is installed through the cache")
            log = (squid.folder / "access.log").read_text(errors="replace")
            check(f"/{ACCESS_KEY}/manifest.json" in log, "the updater's requests went through the cache")
        finally:
            if squid is not None:
                squid.stop()
            nginx.stop()

    if failures:
        print(f"{len(failures)} checks failed", flush=True)
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
