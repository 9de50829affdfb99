#!/usr/bin/env python3
"""The updater tested as it ships, on a virtual X display.

A deployment file of its own (localhost, HTTPS on a free port, a test
authority, five clients of its own naming, one beyond ASCII) made with
updater-publish; packaged builds of only the updater target made with it,
for Windows and for Linux; a sample game published into the default
client's folder and served by nginx over HTTPS. Then:

- the stripped updater.exe, copied alone into an empty folder, under Wine in
  a prefix of its own whose ROOT store alone holds the test authority: its
  version resource, application manifest, window class, title and client
  names are the deployment's, a press of "Check for Updates" installs every
  file (digests compared with the source), the next press finds it up to
  date, and a newer signed build takes its place and starts, with nothing
  left beside it, in a folder whose path holds letters beyond ASCII;
- the Linux packaged updater, alone in an empty folder, trusting the test
  authority in a mount namespace of its own: its title is the deployment's,
  a press of "Check for Updates" installs every file, and a newer signed
  build takes its place and starts once it has closed;
- a change of signing key in three steps, with the console updaters of
  three packaged builds: the old key alone, both keys, the new key alone;
- the packaged updater-cli.exe under Wine and the Linux updater-cli, on the
  deployment built into them, against a hostile site: an older release,
  another client's release, a game manifest of one release beside the
  metadata of another, an expired release and a site without metadata are
  each refused with nothing written, and a rollback made with
  `rollback --key` is installed;
- the same console updaters one release behind a release that rewrote 4 KiB
  of a chunked archive, changed a small file and dropped another: each
  fetches the documents and the release's pack and nothing else, installs
  release 2 file for file, and removes the dropped file.

    shipped_e2e.py --publish UPDATER-PUBLISH --windows-build DIR --work DIR [--jobs N]

DIR of --windows-build is the suite's Windows build, for its helpers
(win32_window_driver.exe). The two packaged builds are
kept in the work folder, so that a later run compiles only what the new
deployment file changes. Run it with a DISPLAY (xvfb-run).
"""

import argparse
import hashlib
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "support"))
import tls_fixture  # noqa: E402  (the test authority and server certificates)

GAME_NAME = "Kestrel"
UPDATER_NAME = "Launcher"
CLIENTS = ["Kest Live", "Kest.Beta", "\u00c6r\u00f8 \u00d8st", "kest-old", "Kest 5"]
up_to_date = "Client '{}' is up to date! Ready to play."
RESTARTING = "Launcher update found - restarting..."
METADATA_PREFIX = b"updater release metadata 1\n"

failures = []
started_at = time.monotonic()


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what, flush=True)


def step(what):
    print(f"-- [{time.monotonic() - started_at:5.1f} s] {what}", flush=True)


def run(*command, **options):
    return subprocess.run([str(c) for c in command], check=True, **options)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def digests(folder):
    files = {}
    for path in sorted(folder.rglob("*")):
        if path.is_file():
            files[path.relative_to(folder).as_posix()] = hashlib.md5(path.read_bytes()).hexdigest()
    return files


def make_game(game):
    files = {
        "system/kestrel.exe": os.urandom(60000),
        "data/maps/first map.txt": b"grass grass water stone\n" * 3000,
        "data/\u00e9quipe #2.cfg": b"team=2\n",
        "readme.txt": b"Welcome to Kestrel.\n",
    }
    for rel, data in files.items():
        (game / rel).parent.mkdir(parents=True, exist_ok=True)
        (game / rel).write_bytes(data)


def start_nginx(work, www, port, certificate, key):
    prefix = work / "nginx"
    (prefix / "tmp").mkdir(parents=True)
    p = str(prefix)
    user = "user root;\n" if os.getuid() == 0 else ""
    (prefix / "nginx.conf").write_text(
        f"daemon off;\n{user}worker_processes 1;\npid {p}/nginx.pid;\nerror_log {p}/error.log warn;\n"
        "events { worker_connections 64; }\n"
        "http {\n  log_format request '$request $status';\n"
        f"  access_log {p}/access.log request;\n"
        f"  client_body_temp_path {p}/tmp/body;\n  proxy_temp_path {p}/tmp/proxy;\n"
        f"  fastcgi_temp_path {p}/tmp/fastcgi;\n  uwsgi_temp_path {p}/tmp/uwsgi;\n  scgi_temp_path {p}/tmp/scgi;\n"
        "  types { application/json json; }\n  default_type application/octet-stream;\n  gzip off;\n"
        f"  server {{\n    listen 127.0.0.1:{port} ssl;\n    server_name localhost;\n"
        f"    ssl_certificate {certificate};\n    ssl_certificate_key {key};\n"
        f"    root {www};\n    location / {{ autoindex off; }}\n  }}\n}}\n")
    process = subprocess.Popen(["nginx", "-p", p + "/", "-c", p + "/nginx.conf", "-e", p + "/error.log"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(1000):
        if process.poll() is not None:
            break
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return process
        except OSError:
            time.sleep(0.01)
    raise RuntimeError("nginx did not start: " + (prefix / "error.log").read_text(errors="replace"))


def packaged_builds(work, deployment, jobs, prefix="packaged"):
    """Configures and builds the updater target for Windows and Linux, side by side."""
    common = ["-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DUPDATER_PACKAGED=ON", "-DUPDATER_BUILD_TESTS=OFF",
              "-DUPDATER_WARNINGS_AS_ERRORS=ON", f"-DUPDATER_DEPLOYMENT={deployment}"]
    builds = {
        "windows": [f"-DCMAKE_TOOLCHAIN_FILE={ROOT}/cmake/toolchain-mingw64.cmake"],
        "linux": [],
    }
    processes = {}
    for name, extra in builds.items():
        folder = work / f"{prefix}-{name}"
        log = open(work / f"{prefix}-{name}.log", "w")
        script = (f"cmake -S '{ROOT}' -B '{folder}' " + " ".join(f"'{a}'" for a in common + extra) +
                  f" && cmake --build '{folder}' -j {jobs} --target updater updater-cli")
        processes[name] = (subprocess.Popen(["sh", "-c", script], stdout=log, stderr=subprocess.STDOUT), log)
    for name, (process, log) in processes.items():
        status = process.wait()
        log.close()
        if status != 0:
            sys.stdout.write((work / f"{prefix}-{name}.log").read_text(errors="replace"))
            raise RuntimeError(f"the packaged {name} build failed")
    return work / f"{prefix}-windows/ui/updater.exe", work / f"{prefix}-linux/ui/updater"


def sign_metadata(key, document, scratch):
    """The release metadata file for `document`, signed as the publisher signs it."""
    message = scratch / "metadata-message"
    message.write_bytes(METADATA_PREFIX + document)
    signature = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", str(key), "-rawin", "-in", str(message)],
                               check=True, capture_output=True).stdout
    return signature.hex().encode() + b"\n" + document


def key_change_walk(publish, old_key, new_key, www, keys, game, builds, scratch):
    """The three steps of a key change with the old build's console updaters and the newer ones'."""
    client = CLIENTS[2]
    access_key = keys[client]
    publish("build", "--key", old_key, "--from", game, "--to", www / access_key)
    installs = {}

    def update(build, platform):
        install = installs.setdefault(platform, scratch / f"{platform} key change install")
        install.mkdir(exist_ok=True)
        return builds[build][platform](install, client)

    refused = ("Security error: release_metadata.signed: signature verification failed - refusing to use it. "
               "The server may be compromised, or the signing keys are out of sync.")
    for platform in ("Wine", "Linux"):
        status, lines = update("old key", platform)
        check(status == 0 and lines[-1:] == [up_to_date.format(client)], f"{platform}: the old build installs: {lines}")
        # Step 1: the build that holds both keys takes the old key's release.
        status, lines = update("both keys", platform)
        check(status == 0, f"{platform}: the build with both keys takes the old key's release: {lines}")
    # Step 2: a release with the new key, on purpose.
    (game / "readme.txt").write_text("Welcome to the new key.\n")
    printed = publish("release", "--key", new_key, "--new-key", "--from", game, "--site", www, "--client", access_key)
    check("Players' updaters accept it only when they hold its public key" in printed,
          f"the release with --new-key says what players need: {printed}")
    for platform in ("Wine", "Linux"):
        # A player who skipped the build with both keys.
        status, lines = update("old key", platform)
        check(status == 2 and refused in lines, f"{platform}: the old build refuses the new key's release: {lines}")
        status, lines = update("both keys", platform)
        check(status == 0 and lines[-1:] == [up_to_date.format(client)],
              f"{platform}: the build with both keys takes the new key's release: {lines}")
        readme = (installs[platform] / "readme.txt").read_text()
        check(readme == "Welcome to the new key.\n", f"{platform}: the new key's release is installed: {readme!r}")
        # Step 3: the build with the new key alone.
        status, lines = update("new key", platform)
        check(status == 0 and lines[-1:] == [up_to_date.format(client)],
              f"{platform}: the build with the new key alone takes it: {lines}")


def hostile_site_refusals(publish, key, www, keys, game, clis, scratch):
    """Each console updater on the deployment built in, against one hostile site after another."""
    client = CLIENTS[1]
    access_key = keys[client]
    live = www / access_key
    releases = www / ".releases" / access_key
    publish("build", "--key", key, "--from", game, "--to", live)
    (game / "readme.txt").write_text("Welcome to release two.\n")
    publish("release", "--key", key, "--from", game, "--site", www, "--client", access_key)
    installs = {}
    for name, cli in clis.items():
        installs[name] = scratch / f"{name} hostile install"
        installs[name].mkdir()
        status, lines = cli(installs[name], client)
        check(status == 0 and lines[-1:] == [up_to_date.format(client)], f"{name}: release 2 installed: {lines}")
        record = (installs[name] / "updater_releases.txt").read_text() if (
            installs[name] / "updater_releases.txt").exists() else ""
        check(record == f"{access_key} 2\n", f"{name}: release 2 recorded beside updater.ini: {record!r}")

    def point_live_to(target):
        link = www / ".hostile-link"
        link.unlink(missing_ok=True)
        os.symlink(os.path.relpath(target, www), link)
        os.replace(link, live)

    def copy_of_release_2(name):
        folder = www / ".hostile" / name
        shutil.copytree(releases / "2", folder, symlinks=True)
        return folder

    mixed = copy_of_release_2("mixed")
    for document in ("manifest.json", "manifest.json.sig"):
        shutil.copyfile(releases / "1" / document, mixed / document)
    expired = copy_of_release_2("expired")
    metadata = (expired / "release_metadata.signed").read_bytes().split(b"\n", 1)[1]
    document = json.loads(metadata)
    document["expires"] = "2020-01-01T00:00:00Z"
    (expired / "release_metadata.signed").write_bytes(
        sign_metadata(key, json.dumps(document, separators=(",", ":")).encode() + b"\n", scratch))
    without = copy_of_release_2("without-metadata")
    (without / "release_metadata.signed").unlink()

    two_releases = ("manifest.json is not the game manifest that release_metadata.signed names for release 2 - "
                    "refusing them. The documents come from two releases")
    sites = [
        ("an older release", releases / "1", "release_metadata.signed names release 1, older than release 2"),
        ("another client's release", www / keys[CLIENTS[0]],
         "release_metadata.signed is made for another client (" + keys[CLIENTS[0]] + ")"),
        ("a mixed pair of documents", mixed, two_releases),
        ("an expired release", expired, "release_metadata.signed: release 2 expired at 2020-01-01T00:00:00Z"),
        ("a site without metadata", without, "The server publishes no release_metadata.signed for this client (404 Not Found), but this installation "
         "has installed release 2 with one"),
    ]
    for what, site, message in sites:
        point_live_to(site)
        for name, cli in clis.items():
            before = digests(installs[name])
            status, lines = cli(installs[name], client)
            check(status == 2 and any(line.startswith("Security error: " + message) for line in lines),
                  f"{name}: {what} is refused: {lines}")
            check(digests(installs[name]) == before, f"{name}: {what} wrote nothing")
    point_live_to(releases / "2")

    printed = publish("rollback", "--key", key, "--site", www, "--client", access_key)
    check("Its metadata names it release 3" in printed, f"the rollback is signed as release 3: {printed}")
    for name, cli in clis.items():
        status, lines = cli(installs[name], client)
        check(status == 0 and lines[-1:] == [up_to_date.format(client)], f"{name}: the rollback installed: {lines}")
        readme = (installs[name] / "readme.txt").read_text()
        check(readme == "Welcome to Kestrel.\n", f"{name}: the rollback brought release 1's files back: {readme!r}")


def pack_walk(publish, key, www, keys, clis, scratch, access_log):
    """A release one behind reaches each console updater as its pack: the documents and one request more."""
    client = CLIENTS[3]
    access_key = keys[client]
    game = scratch / "pack game"
    make_game(game)
    archive = bytearray(os.urandom(6 << 20))
    (game / "data/archive.pak").write_bytes(archive)
    (game / "data/gone.txt").write_text("Only in release 1.\n")
    publish("release", "--key", key, "--from", game, "--site", www, "--client", access_key, "--new-client")
    installs = {}
    for name, cli in clis.items():
        installs[name] = scratch / f"{name} pack install"
        installs[name].mkdir()
        status, lines = cli(installs[name], client)
        check(status == 0 and lines[-1:] == [up_to_date.format(client)], f"{name}: release 1 installed: {lines}")

    # Release 2: 4 KiB rewritten inside the archive, a small file changed,
    # another removed.
    archive[3 << 20:(3 << 20) + 4096] = os.urandom(4096)
    (game / "data/archive.pak").write_bytes(archive)
    (game / "readme.txt").write_text("Welcome to the packed release.\n")
    (game / "data/gone.txt").unlink()
    printed = publish("release", "--key", key, "--from", game, "--site", www, "--client", access_key)
    check("Taking packs, it fetches" in printed, f"the release reports what its pack costs: {printed}")
    own = {"updater.ini", "updater.lock", "updater-record.json", "updater_releases.txt"}
    for name, cli in clis.items():
        before = access_log.read_text(errors="replace")
        status, lines = cli(installs[name], client)
        fetched = access_log.read_text(errors="replace")[len(before):].splitlines()
        check(status == 0 and lines[-1:] == [up_to_date.format(client)], f"{name}: release 2 installed: {lines}")
        installed = {rel: md5 for rel, md5 in digests(installs[name]).items() if rel not in own}
        check(installed == digests(game), f"{name}: the install equals release 2 file for file: {sorted(installed)}")
        check("Removed: data/gone.txt" in lines, f"{name}: the file that release 2 dropped is removed: {lines}")
        # The release metadata, the game manifest and its signature, then the
        # pack: no chunk, list or game file of its own.
        documents = [f"GET /{access_key}/{document} HTTP/1.1 200"
                     for document in ("release_metadata.signed", "manifest.json", "manifest.json.sig")]
        check(fetched[:3] == documents and len(fetched) == 4 and "/chunk-store/packs/" in fetched[3]
              and fetched[3].endswith(".pack HTTP/1.1 200"),
              f"{name}: one release behind costs the documents and one pack: {fetched}")


def version_strings(exe):
    data = exe.read_bytes()
    found = {}
    for name in ("ProductName", "FileVersion"):
        at = data.find(name.encode("utf-16-le") + b"\0\0")
        if at < 0:
            continue
        start = at + len(name) * 2 + 2
        start += (4 - start % 4) % 4  # the value is aligned on 32 bits
        end = start
        while data[end:end + 2] != b"\0\0":
            end += 2
        found[name] = data[start:end].decode("utf-16-le")
    return found


def application_manifest(exe):
    """The assembly name and the description of the exe's embedded manifest."""
    data = exe.read_bytes()
    start = data.find(b"<assembly ")
    end = data.find(b"</assembly>", start)
    if start < 0 or end < 0:
        return None
    text = data[start:end].decode("utf-8", errors="replace")
    name = text.split('<assemblyIdentity type="win32" name="', 1)[-1].split('"', 1)[0]
    description = text.split("<description>", 1)[-1].split("</description>", 1)[0]
    return name, description


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--publish", required=True)
    parser.add_argument("--windows-build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--jobs", default=str(os.cpu_count() or 4))
    args = parser.parse_args()
    work = Path(args.work).resolve()
    windows_build = Path(args.windows_build).resolve()
    run_dir = work / "run"
    shutil.rmtree(run_dir, ignore_errors=True)
    run_dir.mkdir(parents=True)
    # nginx's worker, when started by root, and Wine must reach everything here.
    for folder in [work, run_dir]:
        folder.chmod(0o755)

    def publish(*arguments):
        return run(args.publish, *arguments, capture_output=True, text=True).stdout

    step("the deployment: a key, a test authority, a deployment file of five clients")
    tls_fixture.make_authority(str(run_dir), "ca", "Shipped Test Authority " + os.urandom(8).hex())
    tls_fixture.make_server_certificate(str(run_dir), "server", "ca", "DNS:localhost", 2)
    tls_fixture.openssl("x509", "-in", "ca.pem", "-outform", "DER", "-out", "ca.der", cwd=str(run_dir))
    port = free_port()
    publish("keygen", "--out", run_dir / "key.pem")
    deployment = work / "deployment.json"
    deployment.unlink(missing_ok=True)
    printed = publish("deployment", "--key", run_dir / "key.pem", "--server", "localhost", "--port", str(port),
                      "--game-name", GAME_NAME, "--out", deployment, *CLIENTS)
    keys = dict(reversed(line.split("  ", 1)) for line in printed.splitlines())
    settings = json.loads(deployment.read_text(encoding="utf-8"))
    settings["updater_ui"]["updater_name"] = UPDATER_NAME
    settings["paths"] = {"game_exe_relative_path": "system/kestrel.exe"}
    deployment.write_text(json.dumps(settings, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")
    default = CLIENTS[0]
    check(list(keys) == CLIENTS, f"updater-publish printed the clients in order: {list(keys)}")

    step("packaged builds of the updater for Windows and Linux with it")
    windows_exe, linux_exe = packaged_builds(work, deployment, args.jobs)

    step("packaged builds of a key change: both keys, then the new key alone")
    publish("keygen", "--out", run_dir / "new-key.pem")
    new_public = publish("public-key", "--key", run_dir / "new-key.pem").strip()
    for name, signing_keys, version in [("both-keys", {"public": settings["signing_keys"]["public"],
                                                       "next": new_public}, 2),
                                        ("new-key", {"public": new_public}, 3)]:
        changed = json.loads(json.dumps(settings))
        changed["signing_keys"] = signing_keys
        changed["self_update"] = {"updater_version": version}
        (work / f"deployment-{name}.json").write_text(json.dumps(changed, indent=2, ensure_ascii=False) + "\n",
                                                     encoding="utf-8")
        packaged_builds(work, work / f"deployment-{name}.json", args.jobs, f"packaged-{name}")

    step("a sample game published into the default client's folder, nginx over HTTPS")
    game, www = run_dir / "game", run_dir / "www"
    make_game(game)
    client_dir = www / keys[default]
    publish("build", "--key", run_dir / "key.pem", "--from", game, "--to", client_dir)
    nginx = start_nginx(run_dir, www, port, run_dir / "server.pem", run_dir / "server.key")
    wine_env = dict(os.environ, WINEPREFIX=str(run_dir / "prefix"), WINEDEBUG="-all",
                    WINEDLLOVERRIDES="mscoree,mshtml=", LC_ALL="C.UTF-8")
    try:
        step("Wine: a prefix of its own with the test authority in its ROOT store")
        run("bash", ROOT / "scripts/wine_prefix.sh", run_dir / "prefix", env=wine_env)
        run("wineserver", "-p", env=wine_env)
        run("wineboot", env=wine_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The way the deployer's guide gives for a test.
        run(sys.executable, ROOT / "scripts/wine_trust_ca.py", run_dir / "ca.pem", env=wine_env,
            stdout=subprocess.DEVNULL)

        shipped = run_dir / "shipped"
        shipped.mkdir()
        run("x86_64-w64-mingw32-strip", "-o", shipped / "updater.exe", windows_exe)
        resource = version_strings(shipped / "updater.exe")
        check(resource == {"ProductName": f"{GAME_NAME} {UPDATER_NAME}", "FileVersion": "1"},
              f"the version resource names the deployment: {resource}")
        identity = application_manifest(shipped / "updater.exe")
        check(identity == (f"{GAME_NAME}.{UPDATER_NAME}", f"{GAME_NAME} {UPDATER_NAME}"),
              f"the application manifest names the deployment: {identity}")
        # Letters beyond ASCII in the folder's path: the helper script names
        # it through its own location.
        install = run_dir / "Spiele" / "S\u00e6b\u00f8 Quest"
        install.mkdir(parents=True)
        install.parent.chmod(0o755)
        shutil.copy2(shipped / "updater.exe", install / "updater.exe")
        check(sorted(p.name for p in install.iterdir()) == ["updater.exe"], "updater.exe is alone in its folder")

        step("Wine: the window shows the deployment's title and clients")
        updater = subprocess.Popen(["wine", "updater.exe"], cwd=install, env=wine_env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        driver = windows_build / "tests/win32_window_driver.exe"

        def drive(command, timeout_ms):
            done = subprocess.run(["wine", driver, command, str(timeout_ms)], env=wine_env, capture_output=True,
                                  timeout=timeout_ms / 1000 + 60)
            lines = done.stdout.decode("utf-8", errors="replace").replace("\r\n", "\n").splitlines()
            return done.returncode, [tuple(line.split(": ", 1)) if ": " in line else (line.rstrip(":"), "")
                                     for line in lines]

        status, shown = drive("show", 30000)
        check(status == 0, f"the window appeared: {shown}")
        check(("title", f"{GAME_NAME} {UPDATER_NAME}") in shown, f"the title is the deployment's: {shown}")
        check(("class", f"{GAME_NAME}{UPDATER_NAME}Window") in shown, f"the window class is the deployment's: {shown}")
        check([v for k, v in shown if k == "entry"] == CLIENTS, f"the clients in the deployment's order: {shown}")
        check(("selected", default) in shown, f"the default client is selected: {shown}")

        step("Wine: Check for Updates installs every file")
        status, seen = drive("press", 120000)
        statuses = [v for k, v in seen if k == "status"]
        check(status == 0 and statuses[-1:] == [up_to_date.format(default)], f"the first run ends up to date: {seen}")
        installed = digests(install)
        installed.pop("updater.exe", None)
        installed.pop("updater.ini", None)
        installed.pop("updater.lock", None)
        installed.pop("updater-record.json", None)
        record = installed.pop("updater_releases.txt", None)
        check(installed == digests(game), "every published file is installed with its digest")
        check(record is not None, "the release installed is recorded beside updater.ini")
        shot = run_dir / "windows-window.png"
        window_id = subprocess.run(
            "xwininfo -root -tree | awk '/\\(\"updater.exe\" \"updater.exe\"\\)/ && !/\"Default IME\"/ "
            "&& /^ *0x[0-9a-f]+ \"/ { print $1; exit }'", shell=True, capture_output=True, text=True).stdout.strip()
        if window_id:
            subprocess.run(["import", "-window", window_id, shot], check=False)

        step("Wine: the next press finds it up to date")
        log_before = (run_dir / "nginx/access.log").read_text(errors="replace")
        status, seen = drive("press", 120000)
        statuses = [v for k, v in seen if k == "status"]
        check(status == 0 and statuses[-1:] == [up_to_date.format(default)], f"the second run ends up to date: {seen}")
        fetched = (run_dir / "nginx/access.log").read_text(errors="replace")[len(log_before):]
        # The release metadata, then the updater manifest, which is not there
        # yet (404), so its signature is not asked for, then the game manifest.
        check("manifest.json HTTP/1.1 200" in fetched and "release_metadata.signed HTTP/1.1 200" in fetched
              and fetched.count("\n") == 4,
              f"the second run fetched the documents only, no game file: {fetched}")

        step("Linux: the packaged updater installs from the same server")
        linux_install = run_dir / "linux install"
        linux_install.mkdir()
        shutil.copy2(linux_exe, linux_install / "updater")
        bundle = run_dir / "ca-bundle.crt"
        bundle.write_bytes(Path("/etc/ssl/certs/ca-certificates.crt").read_bytes() + (run_dir / "ca.pem").read_bytes())
        # The test authority in the updater's view of the system's roots
        # alone: a mount namespace of its own.
        linux = subprocess.Popen(
            ["unshare", "-m", "sh", "-c", 'mount --bind "$1" /etc/ssl/certs/ca-certificates.crt && exec ./updater',
             "updater", str(bundle)], cwd=linux_install, env=dict(os.environ, QT_QPA_PLATFORM="xcb"),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            window = ""
            for _ in range(300):
                window = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(linux.pid)],
                                        capture_output=True, text=True).stdout.split("\n")[0]
                if window:
                    break
                time.sleep(0.05)
            check(bool(window), "the Linux window appeared")
            if window:
                title = subprocess.run(["xdotool", "getwindowname", window], capture_output=True,
                                       text=True).stdout.strip()
                check(title == f"{GAME_NAME} {UPDATER_NAME}", f"the Linux title is the deployment's: {title}")
                time.sleep(0.5)
                # The centre of "Check for Updates" in the window's fixed layout.
                subprocess.run(["xdotool", "mousemove", "--window", window, "151", "258", "click", "1"], check=False)
                installed = {}
                for _ in range(600):
                    installed = digests(linux_install)
                    installed.pop("updater", None)
                    installed.pop("updater.ini", None)
                    installed.pop("updater.lock", None)
                    installed.pop("updater-record.json", None)
                    installed.pop("updater_releases.txt", None)
                    if installed == digests(game):
                        break
                    time.sleep(0.1)
                check(installed == digests(game), "the Linux updater installed every published file")
                time.sleep(0.5)
                subprocess.run(["import", "-window", window, run_dir / "linux-window.png"], check=False)
        finally:
            linux.terminate()
            linux.wait()

        step("Wine: a newer signed build takes the updater's place and starts")
        new_build_dir = run_dir / "new build"
        new_build_dir.mkdir()
        # The shipped build with the file version of its version resource
        # (VS_FIXEDFILEINFO, after its signature) raised to 2, as a build of
        # version 2 carries it: the publisher takes a build only as the
        # version that it carries.
        new_build = bytearray((shipped / "updater.exe").read_bytes())
        fixed = new_build.find(b"\xbd\x04\xef\xfe")
        check(fixed > 0, "the shipped build carries a version resource")
        new_build[fixed + 8:fixed + 16] = struct.pack("<II", 0, 2)
        new_build = bytes(new_build) + b"\0newer build\0"
        (new_build_dir / "updater.exe").write_bytes(new_build)
        publish("self-update", "--key", run_dir / "key.pem", "--build", new_build_dir / "updater.exe", "--version",
                "2", "--to", client_dir)
        status, seen = drive("press", 120000)
        statuses = [v for k, v in seen if k == "status"]
        check(RESTARTING in statuses, f"the run found the newer build: {seen}")
        check(("closed", "") in seen, f"the window closed by itself: {seen}")
        check(("started", "cmd.exe") in seen, f"the updater started cmd.exe: {seen}")
        try:
            updater.wait(timeout=30)
        except subprocess.TimeoutExpired:
            updater.kill()
        replaced = False
        for _ in range(300):
            names = sorted(p.name for p in install.iterdir())
            if (install / "updater.exe").read_bytes() == new_build and not any(
                    n.startswith("updater.exe.") for n in names):
                replaced = True
                break
            time.sleep(0.1)
        check(replaced, f"updater.exe is the new build, nothing beside it: {sorted(p.name for p in install.iterdir())}")
        status, shown = drive("show", 30000)
        check(status == 0 and ("status", "Select a version and click Check for Updates...") in shown,
              f"the new build shows its window: {shown}")
        window_id = subprocess.run(
            "xwininfo -root -tree | awk '/\\(\"updater.exe\" \"updater.exe\"\\)/ && !/\"Default IME\"/ "
            "&& /^ *0x[0-9a-f]+ \"/ { print $1; exit }'", shell=True, capture_output=True, text=True).stdout.strip()
        if window_id:
            subprocess.run(["import", "-window", window_id, run_dir / "windows-new-build.png"], check=False)

        step("Linux: a newer signed build takes the updater's place and starts")
        new_linux = linux_exe.read_bytes() + b"\0newer build\0"
        (new_build_dir / "updater").write_bytes(new_linux)
        publish("self-update", "--key", run_dir / "key.pem", "--build", new_build_dir / "updater", "--version",
                "2", "--filename", "updater", "--to", client_dir)
        linux = subprocess.Popen(
            ["unshare", "-m", "sh", "-c", 'mount --bind "$1" /etc/ssl/certs/ca-certificates.crt && exec ./updater',
             "updater", str(bundle)], cwd=linux_install, env=dict(os.environ, QT_QPA_PLATFORM="xcb"),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        newer = None
        try:
            window = ""
            for _ in range(300):
                window = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(linux.pid)],
                                        capture_output=True, text=True).stdout.split("\n")[0]
                if window:
                    break
                time.sleep(0.05)
            check(bool(window), "the Linux window appeared again")
            if window:
                time.sleep(0.5)
                subprocess.run(["xdotool", "mousemove", "--window", window, "151", "258", "click", "1"], check=False)
                try:
                    linux.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    pass
                check(linux.poll() is not None, "the old Linux updater closed by itself")
                # The new build, started once the old one ended, from the same file.
                for _ in range(300):
                    for proc in Path("/proc").iterdir():
                        try:
                            if proc.name.isdigit() and os.readlink(proc / "exe") == str(linux_install / "updater"):
                                newer = int(proc.name)
                        except OSError:
                            pass
                    if newer:
                        break
                    time.sleep(0.1)
                check(newer is not None, "the new Linux build runs")
                check((linux_install / "updater").read_bytes() == new_linux, "the Linux updater is the new build")
                check(os.access(linux_install / "updater", os.X_OK), "the new Linux build can be started again")
                # The release record, the lock file and the record of installed
                # files of the runs stay too.
                left = sorted(p.name for p in linux_install.iterdir()
                              if p.name.startswith("updater")
                              and p.name not in ("updater_releases.txt", "updater.lock", "updater-record.json"))
                check(left == ["updater", "updater.ini"], f"only the updater and its settings beside it: {left}")
                if newer:
                    shown = ""
                    for _ in range(100):
                        shown = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(newer)],
                                               capture_output=True, text=True).stdout.split("\n")[0]
                        if shown:
                            break
                        time.sleep(0.1)
                    check(bool(shown), "the new Linux build shows its window")
                    if shown:
                        time.sleep(0.5)
                        subprocess.run(["import", "-window", shown, run_dir / "linux-new-build.png"], check=False)
        finally:
            if linux.poll() is None:
                linux.terminate()
                linux.wait()
            if newer:
                try:
                    os.kill(newer, signal.SIGTERM)
                except OSError:
                    pass

        step("the console updaters on the deployment built in, against a hostile site")
        shutil.copy2(windows_exe.parent.parent / "cli/updater-cli.exe", shipped / "updater-cli.exe")

        def wine_cli(install, client, exe=shipped / "updater-cli.exe"):
            done = subprocess.run(["wine", exe, "--install-dir",
                                   "Z:" + str(install).replace("/", "\\"), "--client", client],
                                  env=wine_env, capture_output=True, timeout=300)
            return done.returncode, done.stdout.decode("utf-8", errors="replace").replace("\r\n", "\n").splitlines()

        def linux_cli(install, client, exe=linux_exe.parent.parent / "cli/updater-cli"):
            done = subprocess.run(
                ["unshare", "-m", "sh", "-c", 'mount --bind "$1" /etc/ssl/certs/ca-certificates.crt && shift && '
                 'exec "$@"', "updater-cli", str(bundle), str(exe),
                 "--install-dir", str(install), "--client", client], capture_output=True, timeout=300)
            return done.returncode, done.stdout.decode("utf-8", errors="replace").splitlines()

        hostile_site_refusals(publish, run_dir / "key.pem", www, keys, game, {"Wine": wine_cli, "Linux": linux_cli},
                              run_dir)

        step("a release one behind through its pack, with each console updater")
        pack_walk(publish, run_dir / "key.pem", www, keys, {"Wine": wine_cli, "Linux": linux_cli}, run_dir,
                  run_dir / "nginx/access.log")

        step("a change of signing key in three steps, with the old build's console updaters and the newer ones'")

        def clis_of(prefix):
            exe = work / f"{prefix}-windows/cli/updater-cli.exe"
            linux = work / f"{prefix}-linux/cli/updater-cli"
            return {"Wine": lambda install, client: wine_cli(install, client, exe),
                    "Linux": lambda install, client: linux_cli(install, client, linux)}

        key_change_walk(publish, run_dir / "key.pem", run_dir / "new-key.pem", www, keys, game,
                        {"old key": clis_of("packaged"), "both keys": clis_of("packaged-both-keys"),
                         "new key": clis_of("packaged-new-key")}, run_dir)
    finally:
        nginx.send_signal(signal.SIGTERM)
        nginx.wait()
        subprocess.run(["wineserver", "-k"], env=wine_env, check=False)

    step("done" if not failures else f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
