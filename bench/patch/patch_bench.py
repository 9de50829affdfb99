"""The rows of bench/patch_bench.sh, which sets up nginx, the delayed link
and Wine and then runs this with their ports, names and programs."""
import argparse, json, os, re, shutil, statistics, subprocess, sys, time

MIB = 1 << 20
KEY = "5a656c74682e4d61696e" + "0" * 40 + "b27c"
# Above any file of the game: the whole-file site cuts nothing.
NEVER = 1 << 40

parser = argparse.ArgumentParser()
for name in ("work", "game", "cli", "publish", "loopback", "link", "wine"):
    parser.add_argument("--" + name)
for name in ("scale", "seed", "jobs", "rounds"):
    parser.add_argument("--" + name, type=int)
args = parser.parse_args()
work = args.work
limit_mib = 1024 // args.scale + 64
sites = {"chunked": os.path.join(work, "site-chunked"), "whole": os.path.join(work, "site-whole")}
loop_ports = dict(zip(sites, (int(p) for p in args.loopback.split(","))))
if args.link:
    link_ns, link_address, *ports = args.link.split(",")
    link_ports = dict(zip(sites, (int(p) for p in ports)))


def say(*text):
    print(*text, flush=True)


def run(command, **kwargs):
    done = subprocess.run(command, **kwargs)
    if done.returncode != 0:
        sys.exit("%s failed (exit status %d)%s" % (" ".join(command), done.returncode,
                                                   ": " + done.stderr if isinstance(done.stderr, str) else ""))
    return done


def game(folder, release):
    run([args.game, folder, str(release), str(args.scale), str(args.seed)])


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def sizes(folder):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(folder) for f in fs)


# The signing key, the sites' releases and the players.
key_file = os.path.join(work, "key.pem")
public_key = run([args.publish, "keygen", "--out", key_file], capture_output=True,
                 text=True).stdout.strip().splitlines()[-1]


def configs(where):
    """A config.json for each site, as a player at `where` reaches it."""
    out = {}
    for site in sites:
        if where == "link":
            address, port = link_address, link_ports[site]
        else:
            address, port = "127.0.0.1", loop_ports[site]
        path = os.path.join(work, "config-%s-%s.json" % (site, where))
        with open(path, "w") as f:
            json.dump({"connection": {"server_address": address, "server_port": port, "use_https": False},
                       "access_keys": {"Zelth.Main": KEY}, "default_client": "Zelth.Main",
                       "signing_keys": {"public": public_key}, "require_signature": True,
                       "manifest": {"max_decompressed_size_mb": limit_mib}}, f)
        out[site] = path
    return out


config = {"loopback": configs("loopback")}
if args.link:
    config["link"] = configs("link")
if args.wine:
    config["wine"] = config["loopback"]

tree = os.path.join(work, "tree")
players = os.path.join(work, "players")
os.makedirs(players)
publish_seconds = {}
reports = {}


def release(number):
    shutil.rmtree(tree, ignore_errors=True)
    game(tree, number)
    for site, folder in sites.items():
        common = ["--key", key_file, "--from", tree, "--max-size", str(limit_mib * MIB), "--jobs", str(args.jobs)]
        if site == "chunked":
            # A player three releases behind may still find what releases
            # 2 to 4 stored.
            command = [args.publish, "release", "--site", folder, "--client", KEY, "--keep", "4"] + common
            if number == 1:
                command.append("--new-client")
        else:
            # Today's road: whole files and their gzip copies, no chunk
            # lists and no packs. A release with --chunk-from above every
            # file would still pack each changed file below that size, so
            # each release is the first of a site of its own, which writes
            # no packs; its players fetch the live files alone. (build,
            # which writes none either, compresses a large file on one
            # core and takes minutes.)
            for name in os.listdir(folder):
                path = os.path.join(folder, name)
                shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.remove(path)
            command = [args.publish, "release", "--site", folder, "--client", KEY, "--new-client", "--chunk-from",
                       str(NEVER)] + common
        start = time.monotonic()
        out = run(command, capture_output=True, text=True).stdout
        publish_seconds[(site, number)] = time.monotonic() - start
        reports[(site, number)] = "\n    ".join(line for line in out.splitlines()
                                              if line.startswith(("A ", "Taking packs", "Published ")))


def keep_player(name):
    """The game folder as it is now, as player `name`, who has run the
    updater once since (which wrote updater.ini and the record of the
    installed files). Linked, not copied: the updater replaces a file by
    renaming a new one over it and never writes into one."""
    folder = os.path.join(players, name)
    run(["cp", "-al", tree, folder])
    out = subprocess.run([args.cli, "--install-dir", folder, "--config", config["loopback"]["chunked"]],
                         capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit("the player %s is not up to date: %s" % (name, out.stdout[-2000:] + out.stderr[-2000:]))


say("making the game (SCALE %d, seed %d) and publishing releases 1 to 4 into both sites in %s ..." % (
    args.scale, args.seed, work))
for number in (1, 2, 3, 4):
    release(number)
    if number == 1:
        say("game: %.1f MiB in %d files" % (sizes(tree) / MIB, sum(len(fs) for _, _, fs in os.walk(tree))))
    if number in (1, 3, 4):
        keep_player("at-%d" % number)
for number in (1, 2, 3, 4):
    say("  release %d published in %.1f s (chunked site) and %.1f s (whole-file site)" % (
        number, publish_seconds[("chunked", number)], publish_seconds[("whole", number)]))
for number in (2, 3, 4):
    for site in sites:
        say("  %-7s release %d: %s" % (site, number, reports[(site, number)]))


def snapshot(folder):
    return sorted((os.path.relpath(os.path.join(d, f), folder), os.stat(os.path.join(d, f)).st_mtime_ns,
                   os.stat(os.path.join(d, f)).st_size) for d, _, fs in os.walk(folder) for f in fs)


def log_of(where):
    return os.path.join(work, "logs", "link.log" if where == "link" else "loopback.log")


LINE = re.compile(r'^"(.*)" (\d{3}) (\d+) (\d+)$')


def requests_since(where, offset):
    """The requests that the log holds after `offset`: (count, bytes sent,
    bytes received, statuses that were not 200)."""
    time.sleep(0.2)  # nginx writes its line as the request ends
    count, sent, received, other = 0, 0, 0, []
    kinds = {}
    with open(log_of(where), "rb") as f:
        f.seek(offset)
        for raw in f.read().decode().splitlines():
            m = LINE.match(raw)
            if not m:
                sys.exit("a line of nginx's log that is not in its format: " + raw)
            count += 1
            sent += int(m.group(3))
            received += int(m.group(4))
            if m.group(2) != "200":
                other.append(m.group(2) + " " + m.group(1))
            kind = kind_of(m.group(1).split(" ")[1] if " " in m.group(1) else m.group(1))
            kinds[kind] = (kinds.get(kind, (0, 0))[0] + 1, kinds.get(kind, (0, 0))[1] + int(m.group(3)))
    return count, sent, received, other, kinds


def kind_of(path):
    """What a request fetched, by its URL: a document, a pack, a chunk
    list, a chunk or a game file (or its gzip copy)."""
    rel = path.split("/", 2)[-1]
    if "/" not in rel and rel.startswith(("manifest.json", "release_metadata", "updater_manifest")):
        return "documents"
    if rel.startswith("chunk-store/packs/"):
        return "packs"
    if rel.startswith("chunk-store/lists/"):
        return "lists"
    if rel.startswith("chunk-store/"):
        return "chunks"
    return "files"


runs = {}  # (case, where, site) -> figures


def update(case, where, site, player):
    """One update of a copy of `player` from `site`, reached at `where`."""
    install = os.path.join(work, "install")
    shutil.rmtree(install, ignore_errors=True)
    if player is None:
        os.makedirs(install)
    else:
        run(["cp", "-al", os.path.join(players, player), install])
    if where == "wine":
        command = ["wine", args.wine, "--install-dir", windows_path(install), "--config",
                   windows_path(config[where][site])]
    else:
        command = [args.cli, "--install-dir", install, "--config", config[where][site]]
        if where == "link":
            command = ["ip", "netns", "exec", link_ns] + command
    log = os.path.join(work, "logs", "%s-%s-%s.txt" % (case, where, site))
    peak_file = os.path.join(work, "peak")
    offset = os.path.getsize(log_of(where))
    with open(log, "wb") as out:
        start = time.monotonic()
        status = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak_file] + command, stdout=out,
                                stderr=subprocess.STDOUT).returncode
        seconds = time.monotonic() - start
    lines = [line for line in open(log, "rb").read().decode(errors="replace").splitlines()
             if not line.startswith("progress ")]
    if status != 0 or not lines or not lines[-1].startswith("Client "):
        sys.exit("%s %s %s: the update failed (exit status %d), last lines:\n  %s" % (
            case, where, site, status, "\n  ".join(lines[-5:])))
    count, sent, received, other, kinds = requests_since(where, offset)
    peak = int(open(peak_file).read().split()[-1]) / 1024
    shutil.rmtree(install)
    say("  %-13s %-8s %-7s %7.2f s %12d bytes %5d requests %7.1f MiB  %s%s" % (
        case, where, site, seconds, sent, count, peak,
        ", ".join("%s %d/%.1f MiB" % (k, n, b / MIB) for k, (n, b) in sorted(kinds.items()) if k != "documents"),
        "  (not 200: %d, e.g. %s)" % (len(other), other[0]) if other else ""))
    return {"seconds": seconds, "requests": count, "sent": sent, "received": received, "peak": peak,
            "other": other}


def measure(case, where, player):
    """Both roads for one case: on loopback and under Wine, where the
    machine's load weighs on a run of a few seconds, the best time of
    --rounds rounds in which the roads take turns (and the highest peak);
    on the link, one round each."""
    rounds = 1 if where == "link" else args.rounds
    for r in range(rounds):
        for site in (("chunked", "whole") if r % 2 == 0 else ("whole", "chunked")):
            figures = update(case, where, site, player)
            best = runs.setdefault((case, where, site), figures)
            best["peak"] = max(best["peak"], figures["peak"])
            if figures["seconds"] < best["seconds"]:
                best["seconds"] = figures["seconds"]


wheres = ["loopback"] + (["link"] if args.link else []) + (["wine"] if args.wine else [])
kept = {name: snapshot(os.path.join(players, name)) for name in os.listdir(players)}

if args.link:
    # The link as the players meet it: the round trip of a TCP handshake,
    # and a file of 32 MiB in one request.
    probe = os.path.join(sites["whole"], "link-probe.bin")
    with open(probe, "wb") as f:
        f.write(os.urandom(32 * MIB))
    url = "http://%s:%d/" % (link_address, link_ports["whole"])
    connects = []
    for _ in range(7):
        out = run(["ip", "netns", "exec", link_ns, "curl", "-sS", "-o", "/dev/null", "-H", "Connection: close",
                   "-w", "%{time_connect}", url + "index.html"], capture_output=True, text=True).stdout
        connects.append(float(out))
    out = run(["ip", "netns", "exec", link_ns, "curl", "-sS", "-o", "/dev/null", "-w",
               "%{time_total} %{size_download}", url + "link-probe.bin"], capture_output=True, text=True).stdout
    total, size = (float(v) for v in out.split())
    os.remove(probe)
    link_rtt = statistics.median(connects) * 1000
    link_mbit = size * 8 / total / 1e6
    say("\nthe delayed link: round trip %.1f ms (median of 7 TCP handshakes), throughput %.1f Mbit/s "
        "(32 MiB in one request in %.2f s)" % (link_rtt, link_mbit, total))

say("\nupdates (each from a copy of the player's folder):")
# A player who is up to date shows what a run costs without a download: the
# base of the memory target.
for where in wheres:
    measure("up-to-date", where, "at-4")
for case, player in (("one-behind", "at-3"), ("three-behind", "at-1")):
    for where in wheres:
        measure(case, where, player)
measure("new-player", "loopback", None)

say("\npublishing release 5, which rewrites the %d MiB archive whole ..." % (1024 // args.scale))
release(5)
for site in sites:
    say("  %-7s release 5 in %.1f s: %s" % (site, publish_seconds[(site, 5)], reports[(site, 5)]))
for where in wheres:
    measure("entire", where, "at-4")

for name, before in kept.items():
    if snapshot(os.path.join(players, name)) != before:
        sys.exit("the player's folder %s changed under a run: its copies were not independent" % name)

disk = int(run(["du", "-s", "--block-size=1", work], capture_output=True, text=True).stdout.split()[0])
say("\n%s holds %.1f GiB at the end, its largest" % (work, disk / (1 << 30)))

# The tables.
labels = {"up-to-date": "up to date (4)", "one-behind": "one release behind (3 to 4)",
          "three-behind": "three releases behind (1 to 4)", "entire": "%d MiB archive new (4 to 5)" % (1024 // args.scale),
          "new-player": "new player (empty to 4)"}
say("\n%-31s %-8s | %-36s | %-36s | %s" % ("", "", "chunked (the default)", "whole files (today's road)",
                                           "chunked / whole"))
say("%-31s %-8s | %8s %12s %5s %8s | %8s %12s %5s %8s | %6s %6s" % (
    "case", "where", "time s", "bytes", "reqs", "RSS MiB", "time s", "bytes", "reqs", "RSS MiB", "time", "bytes"))
for case in labels:
    for where in wheres:
        c, w = runs.get((case, where, "chunked")), runs.get((case, where, "whole"))
        if not c or not w:
            continue
        say("%-31s %-8s | %8.2f %12d %5d %8.1f | %8.2f %12d %5d %8.1f | %6.3f %6.3f" % (
            labels[case], where, c["seconds"], c["sent"], c["requests"], c["peak"], w["seconds"], w["sent"],
            w["requests"], w["peak"], c["seconds"] / w["seconds"], c["sent"] / w["sent"]))

targets = []


def target(text, measured, limit, met):
    targets.append((text, measured, limit, met))


for case in ("one-behind", "three-behind"):
    c, w = runs[(case, "loopback", "chunked")], runs[(case, "loopback", "whole")]
    target("bytes, %s" % labels[case], "%.2f %%" % (100 * c["sent"] / w["sent"]), "<= 3 %",
           c["sent"] <= 0.03 * w["sent"])
if args.link:
    for case, share, text in (("one-behind", 1 / 8, "1/8"), ("three-behind", 1 / 3, "1/3")):
        c, w = runs[(case, "link", "chunked")], runs[(case, "link", "whole")]
        target("time on the link, %s" % labels[case], "%.3f (%.1f s against %.1f s)" % (
            c["seconds"] / w["seconds"], c["seconds"], w["seconds"]), "<= " + text,
               c["seconds"] <= share * w["seconds"])
for where in wheres:
    c, w = runs[("entire", where, "chunked")], runs[("entire", where, "whole")]
    target("time, %s, %s" % (labels["entire"], where), "%+.1f %% (%.2f s against %.2f s)" % (
        100 * (c["seconds"] / w["seconds"] - 1), c["seconds"], w["seconds"]), "<= +5 %",
           c["seconds"] <= 1.05 * w["seconds"])
for where in [w for w in wheres if w != "link"] + (["link"] if args.link else []):
    base = runs[("up-to-date", where, "chunked")]["peak"]
    worst = max((r["peak"], case, site) for (case, w, site), r in runs.items() if w == where)
    target("peak RSS above an up-to-date run, %s" % where, "%+.1f MiB (%s, %s: %.1f MiB against %.1f)" % (
        worst[0] - base, worst[1], worst[2], worst[0], base), "<= 64 MiB", worst[0] - base <= 64)

say("\n%-58s %-58s %-9s %s" % ("target", "measured", "limit", ""))
for text, measured, limit, met in targets:
    say("%-58s %-58s %-9s %s" % (text, measured, limit, "PASS" if met else "FAIL"))
if args.scale != 1:
    say("(SCALE %d: the targets are meant for the full-size game)" % args.scale)
