#!/usr/bin/env bash
# Prints what an update one release behind costs a player three ways, side
# by side in the same run: the whole files (the entries' chunk and pack
# members taken out), chunk by chunk (the pack members taken out), and with
# the release's pack. For each: requests and bytes on the wire from nginx's
# log, and the time of updater-cli, on loopback and through a proxy on
# 127.0.0.1 that holds each direction's data for 20 ms (a 40 ms round trip,
# one more for each new connection) and paces the downstream at 100 Mbit/s.
# The proxy has no slow start, so it undercounts what a request costs on a
# real link. Not part of the test suite; run on demand:
#
#   bash bench/pack_update_bench.sh [SIZE_MIB]
#
# The game: a noise archive of SIZE_MIB MiB (256 by default; 1024 is the
# game of the patch bench), a text archive of half that, and 200 small
# files. Release 2 rewrites 8 scattered regions of the noise archive and
# inserts into the middle of the text archive (each about 1/256 of its
# archive, which is about 1 % of the game in all), changes 20 small files,
# removes 5 and adds 5. Both releases are published with `release`, which
# writes release 2's pack; for the two other ways the entries' members are
# taken out of a copy of the site and its manifest signed again. Builds
# updater-cli and updater-publish in Release into build/pack-update-bench.
# Everything else is made under /tmp and removed afterwards.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/pack-update-bench"

if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPDATER_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j 5 --target updater-cli updater-publish >/dev/null

work="$(mktemp -d /tmp/pack-update-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT

python3 - "$build/cli/updater-cli" "$build/tools/updater-publish" "$work" "${1:-256}" <<'PY'
import asyncio, hashlib, json, os, random, shutil, signal, socket, subprocess, sys, threading, time
from cryptography.hazmat.primitives import serialization

cli, publish, work, size_mib = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
MIB = 1 << 20
# The size limit, raised above the archive when it is larger.
limit_mib = max(512, size_mib + 64)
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

def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)

print("making two releases of a game of %d MiB in %s ..." % (size_mib * 3 // 2 + 2, work), flush=True)
one, two = os.path.join(work, "tree1"), os.path.join(work, "tree2")
noise = bytearray(os.urandom(size_mib * MIB))
block = text_block(16 * MIB)
text = bytearray((block * (size_mib // 32 + 1))[: size_mib // 2 * MIB])
small = {}
for i in range(200):
    length = rng.randint(4096, 16384)
    small["files/f%03d.%s" % (i, "txt" if i % 2 else "bin")] = (
        text_block(length) if i % 2 else os.urandom(length))
write(os.path.join(one, "data/noise.pak"), noise)
write(os.path.join(one, "data/text.pak"), text)
for rel, data in small.items():
    write(os.path.join(one, rel), data)

region = size_mib * MIB // 256 // 8
for k in range(8):
    at = (k * 2 + 1) * len(noise) // 16
    noise[at:at + region] = os.urandom(region)
middle = len(text) // 2
text[middle:middle] = text_block(size_mib * MIB // 2 // 256)
names = sorted(small)
for rel in names[:20]:
    small[rel] = text_block(len(small[rel])) if rel.endswith("txt") else os.urandom(len(small[rel]))
for rel in names[20:25]:
    del small[rel]
for i in range(5):
    small["files/new%d.txt" % i] = text_block(8192)
write(os.path.join(two, "data/noise.pak"), noise)
write(os.path.join(two, "data/text.pak"), text)
for rel, data in small.items():
    write(os.path.join(two, rel), data)
del noise, text

key_pem = os.path.join(work, "key.pem")
public_key = subprocess.run([publish, "keygen", "--out", key_pem], check=True, capture_output=True,
                            text=True).stdout.strip().splitlines()[-1]
private = serialization.load_pem_private_key(open(key_pem, "rb").read(), None)
www = os.path.join(work, "www")
os.makedirs(www)
keys = {"whole": "%064x" % 0xb1, "chunks": "%064x" % 0xb2, "pack": "%064x" % 0xb3}
for tree, more in ((one, ["--new-client"]), (two, [])):
    subprocess.run([publish, "release", "--key", key_pem, "--from", tree, "--site", www, "--client", keys["pack"],
                    "--max-size", str(limit_mib * MIB)] + more, check=True, stdout=subprocess.DEVNULL)
pack_site = os.path.join(www, keys["pack"])
packs = os.path.join(pack_site, "chunk-store", "packs")
pack_sizes = [os.path.getsize(os.path.join(packs, name)) for name in os.listdir(packs)] if os.path.isdir(packs) else []

def sign(folder, manifest):
    body = json.dumps(manifest, indent=2).encode()
    write(os.path.join(folder, "manifest.json"), body)
    write(os.path.join(folder, "manifest.json.sig"), (private.sign(body).hex() + "\n").encode())

with open(os.path.join(pack_site, "manifest.json"), "rb") as f:
    manifest = json.loads(f.read())
for variant, drop in (("chunks", ("packs", "sha256")), ("whole", ("packs", "sha256", "chunk_list"))):
    folder = os.path.join(www, keys[variant])
    shutil.copytree(pack_site, folder, copy_function=os.link)
    for name in ("manifest.json", "manifest.json.sig", "release_metadata.signed"):
        if os.path.exists(os.path.join(folder, name)):
            os.unlink(os.path.join(folder, name))
    sign(folder, {rel: {k: v for k, v in entry.items() if k not in drop} for rel, entry in manifest.items()})
print("release 2's packs: %d, %.1f MiB" % (len(pack_sizes), sum(pack_sizes) / MIB), flush=True)

def md5_of(path):
    digest = hashlib.md5()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(8 * MIB), b""):
            digest.update(piece)
    return digest.hexdigest()

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port

port, proxy_port = free_port(), free_port()
prefix = os.path.join(work, "nginx")
os.makedirs(os.path.join(prefix, "tmp"))
log = os.path.join(prefix, "access.log")
with open(os.path.join(prefix, "nginx.conf"), "w") as f:
    f.write(f"""daemon off;
{"user root;" if os.getuid() == 0 else ""}
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 64; }}
http {{
  log_format bench '$request_uri $status $bytes_sent';
  access_log {log} bench;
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
    root {www};
  }}
}}
""")

ONE_WAY = 0.020
RATE = 100e6 / 8

async def carry(reader, writer, paced):
    # Each piece is handed on ONE_WAY after it arrived; downstream pieces
    # leave no faster than RATE.
    queue = asyncio.Queue()
    async def read():
        while True:
            data = await reader.read(65536)
            await queue.put((time.monotonic(), data))
            if not data:
                return
    async def send():
        free_at = 0.0
        while True:
            arrived, data = await queue.get()
            now = time.monotonic()
            due = arrived + ONE_WAY
            if paced:
                due = max(due, free_at)
                free_at = max(due, now) + len(data) / RATE
            if due > now:
                await asyncio.sleep(due - now)
            if not data:
                writer.close()
                return
            writer.write(data)
            await writer.drain()
    await asyncio.gather(read(), send())

async def connection(client_reader, client_writer):
    await asyncio.sleep(2 * ONE_WAY)  # the handshake's round trip
    server_reader, server_writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        await asyncio.gather(carry(client_reader, server_writer, False), carry(server_reader, client_writer, True))
    except (ConnectionError, OSError):
        pass

def run_proxy(ready):
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(asyncio.start_server(connection, "127.0.0.1", proxy_port))
    ready.set()
    loop.run_forever()

nginx = subprocess.Popen(["nginx", "-p", prefix + "/", "-c", os.path.join(prefix, "nginx.conf"), "-e",
                          os.path.join(prefix, "error.log")])
try:
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            break
        except OSError:
            if nginx.poll() is not None:
                sys.exit("nginx did not start: " + open(os.path.join(prefix, "error.log")).read())
            time.sleep(0.05)
    ready = threading.Event()
    threading.Thread(target=run_proxy, args=(ready,), daemon=True).start()
    ready.wait()

    expected = {}
    for base, _, files in os.walk(two):
        for name in files:
            path = os.path.join(base, name)
            expected[os.path.relpath(path, two)] = md5_of(path)

    rows = []
    for link, link_port in (("loopback", port), ("delayed", proxy_port)):
        for variant in ("whole", "chunks", "pack"):
            install = os.path.join(work, "install")
            shutil.copytree(one, install)
            config = os.path.join(work, "config.json")
            with open(config, "w") as f:
                f.write('{"connection": {"server_address": "127.0.0.1", "server_port": %d, "use_https": false},'
                        ' "access_keys": {"Zelth.Main": "%s"}, "default_client": "Zelth.Main",'
                        ' "signing_keys": {"public": "%s"}, "require_signature": true,'
                        ' "manifest": {"max_decompressed_size_mb": %d}}'
                        % (link_port, keys[variant], public_key, limit_mib))
            before = os.path.getsize(log) if os.path.exists(log) else 0
            start = time.monotonic()
            ran = subprocess.run([cli, "--install-dir", install, "--config", config], capture_output=True, text=True)
            seconds = time.monotonic() - start
            if ran.returncode != 0:
                sys.exit("updater-cli failed:\n" + ran.stdout + ran.stderr)
            for rel, digest in expected.items():
                if md5_of(os.path.join(install, rel)) != digest:
                    sys.exit("%s: %s is not the new file" % (variant, rel))
            time.sleep(0.2)  # nginx writes its log line after the response
            with open(log) as f:
                f.seek(before)
                lines = [line.split() for line in f.read().splitlines()]
            requests = len(lines)
            sent = sum(int(line[2]) for line in lines)
            rows.append((link, variant, requests, sent, seconds))
            shutil.rmtree(install)

    print()
    print("%-9s %-8s %9s %12s %9s %12s" % ("link", "path", "requests", "MiB on wire", "seconds", "of whole"))
    whole = {link: (sent, seconds) for link, variant, _, sent, seconds in rows if variant == "whole"}
    for link, variant, requests, sent, seconds in rows:
        print("%-9s %-8s %9d %12.1f %9.2f %5.3f, %5.3f" % (link, variant, requests, sent / MIB, seconds,
                                                          sent / whole[link][0], seconds / whole[link][1]))
    print("(of whole: bytes, time)")
finally:
    nginx.send_signal(signal.SIGTERM)
    nginx.wait()
PY
