#!/usr/bin/env python3
"""The updater tested as it ships, on a virtual X display.

A deployment file of its own (localhost, HTTPS on a free port, a test
authority, five clients of its own naming, one beyond ASCII) made with
updater-publish; packaged builds of only the updater target made with it,
for Windows and for Linux; a sample game published into the default
client's folder and served by nginx over HTTPS. Then:

- the stripped updater.exe, copied alone into an empty folder, under Wine in
  a prefix of its own whose ROOT store alone holds the test authority: its
  version resource, title and client names are the deployment's, a press of
  "Check for Updates" installs every file (digests compared with the
  source), the next press finds it up to date, and a newer signed build gets
  as far as the detached cmd.exe;
- the Linux packaged updater, alone in an empty folder, trusting the test
  authority in a mount namespace of its own: its title is the deployment's
  and a press of "Check for Updates" installs every file.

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


def packaged_builds(work, deployment, jobs):
    """Configures and builds the updater target for Windows and Linux, side by side."""
    common = ["-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DUPDATER_PACKAGED=ON", "-DUPDATER_BUILD_TESTS=OFF",
              "-DUPDATER_WARNINGS_AS_ERRORS=ON", f"-DUPDATER_DEPLOYMENT={deployment}"]
    builds = {
        "windows": [f"-DCMAKE_TOOLCHAIN_FILE={ROOT}/cmake/toolchain-mingw64.cmake"],
        "linux": [],
    }
    processes = {}
    for name, extra in builds.items():
        folder = work / f"packaged-{name}"
        log = open(work / f"packaged-{name}.log", "w")
        script = (f"cmake -S '{ROOT}' -B '{folder}' " + " ".join(f"'{a}'" for a in common + extra) +
                  f" && cmake --build '{folder}' -j {jobs} --target updater")
        processes[name] = (subprocess.Popen(["sh", "-c", script], stdout=log, stderr=subprocess.STDOUT), log)
    for name, (process, log) in processes.items():
        status = process.wait()
        log.close()
        if status != 0:
            sys.stdout.write((work / f"packaged-{name}.log").read_text(errors="replace"))
            raise RuntimeError(f"the packaged {name} build failed")
    return work / "packaged-windows/ui/updater.exe", work / "packaged-linux/ui/updater"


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
        # An ASCII name: the helper script of a self-update can name no other.
        install = run_dir / "install folder"
        install.mkdir()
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
        check(installed == digests(game), "every published file is installed with its digest")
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
        # The updater manifest is not there yet (404), so its signature is not asked for.
        check("manifest.json HTTP/1.1 200" in fetched and fetched.count("\n") == 3,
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
                    if installed == digests(game):
                        break
                    time.sleep(0.1)
                check(installed == digests(game), "the Linux updater installed every published file")
                time.sleep(0.5)
                subprocess.run(["import", "-window", window, run_dir / "linux-window.png"], check=False)
        finally:
            linux.terminate()
            linux.wait()

        step("Wine: a newer signed build gets as far as the detached cmd.exe")
        new_build_dir = run_dir / "new build"
        new_build_dir.mkdir()
        new_build = (shipped / "updater.exe").read_bytes() + b"\0newer build\0"
        (new_build_dir / "updater.exe").write_bytes(new_build)
        publish("self-update", "--key", run_dir / "key.pem", "--build", new_build_dir / "updater.exe", "--version",
                "2", "--to", client_dir)
        status, seen = drive("press", 120000)
        statuses = [v for k, v in seen if k == "status"]
        check(RESTARTING in statuses, f"the run found the newer build: {seen}")
        check(("closed", "") in seen, f"the window closed by itself: {seen}")
        check(("started", "cmd.exe") in seen, f"the updater started cmd.exe: {seen}")
        new_file = install / "updater.exe.new"
        check(new_file.exists() and new_file.read_bytes() == new_build, "updater.exe.new is the new build")
        try:
            updater.wait(timeout=30)
        except subprocess.TimeoutExpired:
            updater.kill()
    finally:
        nginx.send_signal(signal.SIGTERM)
        nginx.wait()
        subprocess.run(["wineserver", "-k"], env=wine_env, check=False)

    step("done" if not failures else f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
