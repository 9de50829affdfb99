#!/usr/bin/env python3
"""The servers and recipes of docs/deploying.md, run from the guide's own lines.

Each server is started as a process of this test on 127.0.0.1, on free
ports, with a folder of its own; nothing of the system's services is
touched. The guide's configuration blocks are taken from docs/deploying.md
as they stand and only their machine-specific values (ports, paths, the
certificate) are replaced; every value replaced must stand in the block,
so that the test fails when the guide changes under it. updater-cli
installs over HTTPS, trusting the test's own certificate authority in a
mount namespace of its process alone.

    deploying_guide_test.py --publish PATH --cli PATH --source DIR [unittest options]
"""

import argparse
import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

ACCESS_KEY = "5e1ea5e0c1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c"
CLIENT = "Kest.Live"
UP_TO_DATE = f"Client '{CLIENT}' is up to date! Ready to play."

TOOLS = {}  # publish, cli, source


def guide():
    return (Path(TOOLS["source"]) / "docs" / "deploying.md").read_text(encoding="utf-8")


def guide_block(first_line):
    """The fenced block of the guide whose first line begins with `first_line`."""
    blocks = re.findall(r"^```[a-z]*\n(.*?)^```$", guide(), re.S | re.M)
    found = [b for b in blocks if b.split("\n", 1)[0].startswith(first_line)]
    if len(found) != 1:
        raise AssertionError(f"the guide has {len(found)} blocks beginning with {first_line!r}")
    return found[0]


def substituted(text, replacements):
    for old, new in replacements:
        if old not in text:
            raise AssertionError(f"the guide's block no longer holds {old!r}:\n{text}")
        text = text.replace(old, new)
    return text


class ServerDidNotStart(RuntimeError):
    pass


def free_ports(count):
    """`count` distinct ports that nothing on 127.0.0.1 listens on now."""
    ports = set()
    while len(ports) < count:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            ports.add(s.getsockname()[1])
    return list(ports)


def wait_for_port(process, port, log):
    """Waits until `process` itself listens on `port`: a port that another
    process took between its choice and the server's start also accepts
    connections, while the server ends for want of it."""
    for _ in range(1000):
        if process.poll() is not None:
            raise ServerDidNotStart(f"the server ended at its start:\n{read_if_any(log)}")
        if {inode for _, inode in listeners(port)} & open_sockets(process.pid):
            return
        time.sleep(0.01)
    raise ServerDidNotStart(f"the server does not listen on {port}:\n{read_if_any(log)}")


def listeners(port):
    """(local address in /proc's hexadecimal form, socket inode) of every
    socket of this machine that listens on `port`."""
    found = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in Path(table).read_text().splitlines()[1:]:
            fields = line.split()
            address, port_hex = fields[1].split(":")
            if fields[3] == "0A" and int(port_hex, 16) == port:
                found.add((address, fields[9]))
    return found


def open_sockets(pid):
    inodes = set()
    try:
        for fd in Path(f"/proc/{pid}/fd").iterdir():
            try:
                target = os.readlink(fd)
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        pass
    return inodes


def read_if_any(path):
    try:
        return Path(path).read_text(errors="replace")
    except OSError:
        return ""


def run(*command, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=120, **options)


class Servers(unittest.TestCase):
    """A game released into a site, a test certificate authority, and the
    servers that a test starts, stopped at its end."""

    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="web-servers-"))
        # The servers' workers run as www-data.
        os.chmod(self.work, 0o755)
        self.addCleanup(shutil.rmtree, self.work, True)
        self.processes = []
        self.addCleanup(self.stop_all)
        self.game = self.work / "game"
        self.write_game("data/first map.txt", "Kestrel keeps its maps as plain lines. " * 2000)
        self.write_game("data/second.txt", "A second map of plain lines. " * 1000)
        self.write_game("system/kest.exe", os.urandom(30000))
        # Large enough to be cut into the chunk store; the same bytes every
        # run, so that it is cut into the same chunks.
        self.write_game("data/world.pak", random.Random(27).randbytes(8 << 20))
        # A name that Debian's apache2 takes for a type map unless told not to.
        self.write_game("data/voices.var", "URI: voices\n\nURI: voices.en\nContent-type: text/plain\n")
        self.site = self.work / "www"
        self.site.mkdir()
        self.key = self.work / "deploy-key.pem"
        self.public_key = self.publish("keygen", "--out", self.key).stdout.strip()
        self.publish("build", "--key", self.key, "--from", self.game, "--to", self.site / ACCESS_KEY)
        self.release()
        self.make_certificates()

    def write_game(self, rel, content):
        path = self.game / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, str):
            path.write_text(content)
        else:
            path.write_bytes(content)

    def publish(self, *arguments):
        done = run(TOOLS["publish"], *map(str, arguments))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done

    def release(self):
        return self.publish("release", "--key", self.key, "--from", self.game, "--site", self.site,
                            "--client", ACCESS_KEY)

    def make_certificates(self):
        """The test authority and the server's certificate, by the guide's recipe."""
        certs = self.work / "certs"
        certs.mkdir()
        done = run("bash", "-e", "-c", guide_block("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key"),
                   cwd=certs)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.ca = certs / "ca.pem"
        # Where the servers' lines take them, by the guide's own lines: the
        # folder moved into the test's, as root without sudo.
        placed = certs / "kestrel"
        done = run("bash", "-e", "-c", substituted(guide_block("sudo mkdir -p /etc/ssl/kestrel"), [
            ("sudo ", ""), ("/etc/ssl/kestrel", str(placed))]), cwd=certs)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.certificate = placed / "fullchain.pem"
        self.private_key = placed / "privkey.pem"
        self.bundle = certs / "bundle.pem"
        self.bundle.write_bytes(Path("/etc/ssl/certs/ca-certificates.crt").read_bytes() + self.ca.read_bytes())

    def start(self, command, port, log, **options):
        process = subprocess.Popen(list(map(str, command)), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True, **options)
        self.processes.append(process)
        wait_for_port(process, port, log)
        return process

    def on_free_ports(self, count, start):
        """start(*ports) on `count` free ports; again on others when a
        server could not start, since another process may have taken a port
        between its choice and the server's start."""
        for attempt in range(5):
            started = len(self.processes)
            try:
                return start(*free_ports(count))
            except ServerDidNotStart:
                if attempt == 4:
                    raise
                self.stop_all(started)

    def stop_all(self, first=0):
        stopping = self.processes[first:]
        del self.processes[first:]
        for process in reversed(stopping):
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
                try:
                    process.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()

    def start_nginx(self, name, conf, port):
        prefix = self.work / name
        prefix.mkdir(exist_ok=True)
        conf = "daemon off;\n" + conf.replace(
            "http {\n", "http {\n" + "".join(f"  {kind}_temp_path {prefix}/{kind};\n"
                                             for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")), 1)
        (prefix / "nginx.conf").write_text(conf)
        self.start(["nginx", "-p", f"{prefix}/", "-c", prefix / "nginx.conf", "-e", prefix / "error.log"], port,
                   prefix / "error.log")

    def nginx_conf(self, first_line, replacements):
        prefix = self.work / "nginx"
        return substituted(guide_block(first_line), [
            ("pid /run/nginx.pid;", f"pid {prefix}/nginx.pid;"),
            ("/var/log/nginx/", f"{prefix}/"),
            ("/etc/ssl/kestrel/fullchain.pem", str(self.certificate)),
            ("/etc/ssl/kestrel/privkey.pem", str(self.private_key)),
            ("/srv/www", str(self.site)),
        ] + replacements)

    def update(self, install, port):
        """updater-cli into `install` from https://localhost:PORT/, as a player runs it."""
        config = self.work / "config.json"
        config.write_text(f"""{{
  "connection": {{"server_address": "localhost", "server_port": {port}, "use_https": true}},
  "access_keys": {{"{CLIENT}": "{ACCESS_KEY}"}},
  "signing_keys": {{"public": "{self.public_key}"}},
  "require_signature": true
}}
""")
        done = run("unshare", "-m", "sh", "-c",
                   'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"', self.bundle,
                   TOOLS["cli"], "--install-dir", install, "--config", config, "--client", CLIENT)
        lines = done.stdout.splitlines()
        return done.returncode, lines[-1] if lines else ""

    def installed_as_published(self, install):
        for path in self.game.rglob("*"):
            if path.is_file():
                rel = path.relative_to(self.game)
                if not (install / rel).is_file() or (install / rel).read_bytes() != path.read_bytes():
                    return False
        return True

    def get(self, port, path, method="GET", headers=None):
        context = ssl.create_default_context(cafile=str(self.ca))
        connection = http.client.HTTPSConnection("localhost", port, context=context, timeout=20)
        try:
            connection.request(method, path, headers=headers or {})
            response = connection.getresponse()
            return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
        finally:
            connection.close()

    def assert_serves_the_site_as_the_guide_says(self, port):
        published = self.site / ACCESS_KEY
        gz = "data/second.txt.gz"
        self.assertTrue((published / gz).is_file(), "the map's compressed copy is published")
        chunk_list = json.loads((published / "manifest.json").read_text())["data/world.pak"]["chunk_list"]
        list_rel = f"chunk-store/lists/{chunk_list}.json"
        rows = [
            # path, status, Cache-Control, the body it must be
            (f"/{ACCESS_KEY}/{list_rel}", 200, "public, max-age=31536000, immutable",
             (published / list_rel).read_bytes()),
            (f"/{ACCESS_KEY}/manifest.json", 200, "no-cache", (published / "manifest.json").read_bytes()),
            (f"/{ACCESS_KEY}/manifest.json.sig", 200, "no-cache", (published / "manifest.json.sig").read_bytes()),
            (f"/{ACCESS_KEY}/release_metadata.signed", 200, "no-cache",
             (published / "release_metadata.signed").read_bytes()),
            (f"/{ACCESS_KEY}/data/second.txt", 200, "public, max-age=86400",
             (published / "data/second.txt").read_bytes()),
            (f"/{ACCESS_KEY}/{gz}", 200, "public, max-age=86400", (published / gz).read_bytes()),
            (f"/{ACCESS_KEY}/data/first%20map.txt", 200, "public, max-age=86400",
             (published / "data/first map.txt").read_bytes()),
            ("/.releases/", 403, None, None),
            (f"/.releases/{ACCESS_KEY}/1/manifest.json", 403, None, None),
            (f"/.releases/{ACCESS_KEY}/changed-urls.txt", 403, None, None),
        ]
        for path, status, cache_control, body in rows:
            with self.subTest(path=path):
                # A client that takes gzip is still sent the bytes as they lie.
                got_status, headers, got_body = self.get(port, path, headers={"Accept-Encoding": "gzip"})
                self.assertEqual(got_status, status)
                if cache_control is not None:
                    self.assertEqual(headers.get("cache-control"), cache_control)
                if body is not None:
                    self.assertNotIn("content-encoding", headers)
                    self.assertEqual(got_body, body)
        # No listing of the root shows the client's folder.
        _, _, root = self.get(port, "/")
        self.assertNotIn(ACCESS_KEY.encode(), root)


class NginxAlone(Servers):
    def start_server(self, port):
        self.start_nginx("nginx", self.nginx_conf("# /etc/nginx/nginx.conf for one server",
                                                  [("listen 443 ssl;", f"listen 127.0.0.1:{port} ssl;")]), port)
        return port

    def test_the_guides_nginx_conf_serves_a_released_site_that_players_install_from(self):
        port = self.on_free_ports(1, self.start_server)
        install = self.work / "install"
        install.mkdir()
        self.assertEqual(self.update(install, port), (0, UP_TO_DATE))
        self.assertTrue(self.installed_as_published(install))
        self.assert_serves_the_site_as_the_guide_says(port)

    def test_a_deployment_file_made_as_the_guide_says_checks_the_site_from_a_console(self):
        port = self.on_free_ports(1, self.start_server)
        tools = self.work / "bin"
        tools.mkdir()
        (tools / "updater-publish").symlink_to(os.path.abspath(TOOLS["publish"]))
        env = dict(os.environ, PATH=f"{tools}:{os.environ['PATH']}")

        def guide_lines(first_line, replacements):
            done = run("bash", "-e", "-c", substituted(guide_block(first_line), replacements), cwd=self.work, env=env)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            return done.stdout

        guide_lines("updater-publish deployment --key deploy-key.pem",
                    [("--server updates.kestrel.example", f"--server localhost --port {port}")])
        live = re.search(r'"Kest Live": "([0-9a-f]{64})"', (self.work / "deployment.json").read_text()).group(1)
        published = guide_lines("updater-publish build --key deploy-key.pem --from kest-live/",
                                [("<access key of Kest Live>", live), ("kest-live/", f"{self.game}/"),
                                 (" [--expires 90d]", "")])
        self.assertIn("OK: ", published)
        install = self.work / "install"
        install.mkdir()
        # The block's first line: the console check of a deployment file.
        console = "build/tools/cli/updater-cli --install-dir /srv/game --config deployment.json --client"
        console = guide_block(console).split("\n", 1)[0]
        done = run("bash", "-e", "-c", substituted(console, [
            ("build/tools/cli/updater-cli", os.path.abspath(TOOLS["cli"])), ("/srv/game", str(install))]) + f" --ca-file {self.ca}",
            cwd=self.work, env=env)
        self.assertEqual(done.stdout.splitlines()[-1:], ["Client 'Kest Live' is up to date! Ready to play."],
                         done.stdout + done.stderr)
        self.assertTrue(self.installed_as_published(install))

        # The check with the test authority, as it stands, beside the files
        # that the guide's recipe wrote.
        shutil.copy2(self.ca, self.work / "ca.pem")
        trusting = self.work / "install trusting"
        trusting.mkdir()
        check = next(line for line in guide().splitlines()
                     if line.startswith("build/tools/cli/updater-cli ") and "--ca-file" in line)
        done = run("bash", "-e", "-c", substituted(check, [
            ("build/tools/cli/updater-cli", os.path.abspath(TOOLS["cli"])), ("/srv/game", f"'{trusting}'")]),
            cwd=self.work, env=env)
        self.assertEqual(done.stdout.splitlines()[-1:], ["Client 'Kest Live' is up to date! Ready to play."],
                         done.stdout + done.stderr)
        self.assertTrue(self.installed_as_published(trusting))


class Edge(Servers):
    """TLS front, Varnish and origin as the guide's CDN section runs them."""

    def setUp(self):
        super().setUp()
        self.assertIn("listen 127.0.0.1:8080;", guide_block("# /etc/nginx/nginx.conf with an edge cache"))
        self.on_free_ports(4, self.start_stack)
        self.install = self.work / "install"
        self.install.mkdir()

    def start_stack(self, front, edge, origin, admin):
        self.front, self.edge, self.origin = front, edge, origin
        self.start_nginx("nginx", self.nginx_conf("# /etc/nginx/nginx.conf with an edge cache", [
            ("listen 443 ssl;", f"listen 127.0.0.1:{self.front} ssl;"),
            ("127.0.0.1:8080", f"127.0.0.1:{self.origin}"),
            ("127.0.0.1:6081", f"127.0.0.1:{self.edge}"),
        ]), self.origin)
        wait_for_port(self.processes[-1], self.front, self.work / "nginx" / "error.log")
        vcl = self.work / "edge.vcl"
        vcl.write_text(substituted((Path(TOOLS["source"]) / "docs" / "edge.vcl").read_text(),
                                   [('.port = "8080";', f'.port = "{self.origin}";')]))
        line = next(l for l in guide_block("sudo cp docs/edge.vcl /etc/varnish/edge.vcl").splitlines()
                    if l.startswith("sudo varnishd "))
        command = substituted(line, [
            ("sudo varnishd ", ""),
            ("-a 127.0.0.1:6081", f"-a 127.0.0.1:{self.edge}"),
            ("-T 127.0.0.1:6082", f"-T 127.0.0.1:{admin}"),
            ("/etc/varnish/edge.vcl", str(vcl)),
            ("malloc,1g", "malloc,32m"),
        ]).split()
        # In the foreground, without a jail (also as root), in a folder of its own.
        self.start(["varnishd", "-F", "-j", "none", "-n", self.work / "varnish"] + command, self.edge,
                   self.work / "varnish.log")

    def purge_as_documented(self):
        loop = substituted(guide_block("while read -r url; do"), [
            ("updates.kestrel.example:443", f"localhost:{self.front}"),
            ("127.0.0.1:6081", f"127.0.0.1:{self.edge}"),
            ("/srv/www", str(self.site)),
            ("<access key>", ACCESS_KEY),
        ])
        done = run("bash", "-c", loop)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))

    def change_and_release(self):
        """A player caches release 2 through the edge; release 3 changes a
        file that the player downloads again. Gives the run that meets the
        edge's stale copy."""
        self.assertEqual(self.update(self.install, self.front), (0, UP_TO_DATE))
        self.write_game("system/kest.exe", os.urandom(30000))
        self.release()
        return self.update(self.install, self.front)

    def test_players_install_over_https_through_the_front_the_edge_and_the_origin(self):
        self.assertEqual(self.update(self.install, self.front), (0, UP_TO_DATE))
        self.assertTrue(self.installed_as_published(self.install))
        self.assert_serves_the_site_as_the_guide_says(self.front)
        # Only the front faces the players: the edge and the origin listen
        # on the loopback interface alone.
        for port in (self.edge, self.origin):
            self.assertEqual({address for address, _ in listeners(port)}, {"0100007F"})

    def test_the_guides_purge_loop_brings_players_the_new_release(self):
        stale = self.change_and_release()
        self.assertEqual(stale, (1, "Error: system/kest.exe: downloaded file hash mismatch"))
        self.purge_as_documented()
        self.assertEqual(self.update(self.install, self.front), (0, UP_TO_DATE))
        self.assertTrue(self.installed_as_published(self.install))

    def test_a_purge_naming_another_host_still_finds_what_players_cached(self):
        self.assertEqual(self.change_and_release()[0], 1)
        for url in (self.site / ".releases" / ACCESS_KEY / "changed-urls.txt").read_text().splitlines():
            done = run("curl", "-fsS", "-X", "PURGE", f"http://127.0.0.1:{self.edge}{url}")
            self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.update(self.install, self.front), (0, UP_TO_DATE))

    def test_a_changed_chunked_file_reaches_players_through_the_edge_without_a_purge(self):
        # The player's run caches the whole archive at the edge; the next
        # release changes 4 KiB of it, and nothing is purged.
        self.assertEqual(self.update(self.install, self.front), (0, UP_TO_DATE))
        pak = bytearray((self.game / "data/world.pak").read_bytes())
        pak[4 << 20:(4 << 20) + 4096] = random.Random(28).randbytes(4096)
        self.write_game("data/world.pak", bytes(pak))
        self.release()
        # The new chunks and list have URLs of their own: the stale copy of
        # the whole file, which would fail its hash, is never asked for.
        self.assertEqual(self.update(self.install, self.front), (0, UP_TO_DATE))
        self.assertEqual((self.install / "data/world.pak").read_bytes(), bytes(pak))

    def test_no_player_can_purge_through_the_front(self):
        self.assertEqual(self.change_and_release()[0], 1)
        status, _, _ = self.get(self.front, f"/{ACCESS_KEY}/system/kest.exe", method="PURGE")
        self.assertEqual(status, 403)
        self.assertEqual(self.update(self.install, self.front),
                         (1, "Error: system/kest.exe: downloaded file hash mismatch"))


class Apache(Servers):
    """Debian's default apache2 configuration with the guide's site."""

    def start_apache(self, site_conf):
        return self.on_free_ports(1, lambda port: self.start_apache_on(port, site_conf))

    def start_apache_on(self, port, site_conf):
        conf = self.work / "apache2"
        state = self.work / "apache-state"
        shutil.rmtree(conf, ignore_errors=True)
        shutil.rmtree(state, ignore_errors=True)
        shutil.copytree("/etc/apache2", conf, symlinks=True)
        # What `a2enmod ssl headers`, `a2dissite 000-default` and
        # `a2ensite kestrel` do, in this copy.
        for module in ("ssl.load", "ssl.conf", "socache_shmcb.load", "headers.load"):
            link = conf / "mods-enabled" / module
            if not link.exists():
                link.symlink_to(f"../mods-available/{module}")
        (conf / "sites-enabled" / "000-default.conf").unlink()
        (conf / "sites-available" / "kestrel.conf").write_text(site_conf)
        (conf / "sites-enabled" / "kestrel.conf").symlink_to("../sites-available/kestrel.conf")
        (conf / "ports.conf").write_text(f"Listen 127.0.0.1:{port}\n")
        site = (conf / "sites-available" / "kestrel.conf").read_text()
        (conf / "sites-available" / "kestrel.conf").write_text(substituted(site, [("*:443", f"*:{port}")]))
        for folder in ("run", "lock", "log"):
            (state / folder).mkdir(parents=True)
        environment = dict(os.environ, APACHE_RUN_USER="www-data", APACHE_RUN_GROUP="www-data",
                           APACHE_PID_FILE=str(state / "run" / "apache2.pid"), APACHE_RUN_DIR=str(state / "run"),
                           APACHE_LOCK_DIR=str(state / "lock"), APACHE_LOG_DIR=str(state / "log"), LANG="C")
        self.start(["apache2", "-d", conf, "-f", conf / "apache2.conf", "-DFOREGROUND"], port,
                   state / "log" / "error.log", env=environment)
        return port

    def guide_site(self, replacements=()):
        return substituted(guide_block("# /etc/apache2/sites-available/kestrel.conf"), [
            ("/etc/ssl/kestrel/fullchain.pem", str(self.certificate)),
            ("/etc/ssl/kestrel/privkey.pem", str(self.private_key)),
            ("/srv/www", str(self.site)),
        ] + list(replacements))

    def test_players_install_from_a_released_site_with_the_guides_lines(self):
        port = self.start_apache(self.guide_site())
        install = self.work / "install"
        install.mkdir()
        self.assertEqual(self.update(install, port), (0, UP_TO_DATE))
        self.assertTrue(self.installed_as_published(install))
        self.assert_serves_the_site_as_the_guide_says(port)

    def test_without_following_links_a_released_client_folder_is_forbidden(self):
        port = self.start_apache(self.guide_site([("Options FollowSymLinks", "Options None")]))
        install = self.work / "install"
        install.mkdir()
        self.assertEqual(self.update(install, port),
                         (1, "Error: HTTP Error 403: Forbidden"
                             f" (from https://localhost:{port}/{ACCESS_KEY}/manifest.json)"))


class CodeSigning(unittest.TestCase):
    """The guide's test code-signing certificate, and its signing lines."""

    def test_the_recipes_certificate_signs_the_exe_and_verifies_with_a_name_beyond_ascii(self):
        work = Path(tempfile.mkdtemp(prefix="code-signing-"))
        self.addCleanup(shutil.rmtree, work, True)
        # Any PE file stands for updater.exe: Wine's own, which setup.sh installs.
        shutil.copy(PE_FILE, work / "updater.exe")
        recipe = substituted(guide_block("openssl req -x509 -newkey rsa:3072 -nodes -keyout codesign-ca.key"),
                             [("/O=Kestrel/CN=Kestrel", "/O=Kestrel/CN=Kestrel Pr\u00fcfstand")])
        done = run("bash", "-e", "-c", recipe, cwd=work)
        self.assertEqual(done.returncode, 0, done.stderr)
        subject = run("openssl", "x509", "-in", "codesign.pem", "-noout", "-subject", "-nameopt", "utf8", cwd=work)
        self.assertEqual(subject.stdout.strip(), "subject=O=Kestrel, CN=Kestrel Pr\u00fcfstand")
        unsigned = (work / "updater.exe").read_bytes()
        done = run("bash", "-e", "-c", guide_block("osslsigncode sign -certs codesign.pem"), cwd=work)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("Signature verification: ok", done.stdout)
        self.assertNotEqual((work / "updater.exe").read_bytes(), unsigned)
        self.assertFalse((work / "updater-signed.exe").exists())


PE_FILE = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/notepad.exe"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--publish", required=True)
    parser.add_argument("--cli", required=True)
    parser.add_argument("--source", required=True)
    known, rest = parser.parse_known_args()
    TOOLS.update(publish=known.publish, cli=known.cli, source=known.source)
    missing = [tool for tool in (known.publish, known.cli) if not os.path.isfile(tool)]
    if missing:
        print(f"not built in this build folder: {', '.join(missing)}", file=sys.stderr)
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
