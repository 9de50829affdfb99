#!/usr/bin/env bash
# What a release costs a player: the chunked road against the whole-file
# road, in the same run, on the same game and the same updater. Not part of
# the test suite; run on demand:
#
#   bash bench/patch_bench.sh
#
# The game (bench/patch/patch_game.cpp): a 1 GiB archive of noise, a
# 512 MiB archive of text and 200 small files; releases 2, 3 and 4 each
# change about 1 % elsewhere, release 5 rewrites the 1 GiB archive whole.
# Every release is published with updater-publish release into two sites:
# one as the deployer publishes by default (every file of 1 MiB or more cut
# into chunks), one with --chunk-from above every file's size, which is
# today's whole-file road. nginx serves both and logs each request with the
# bytes it sent; the figures below are read from that log.
#
# Rows: a player one release behind (3 to 4), three behind (1 to 4), a
# file that changed entirely (4 to 5), a player already up to date and a
# new one, each timed with updater-cli from its start to its end, with its
# peak memory (RSS, /usr/bin/time). On loopback; on a link of 40 ms round
# trip and 100 Mbit/s between two network namespaces (vde_switch and
# wirefilter, whose round trip and throughput are measured before the
# rows); and the loopback rows once more with updater-cli.exe under Wine.
# On loopback and under Wine each time is the best of two rounds (ROUNDS)
# in which the two roads take turns.
#
# Environment:
#   SCALE=16   divides every size (and every change) by 16: a 100 MiB game
#              for a quick run; the targets are meant for SCALE=1
#   LINK=0     skips the delayed link (needs root for the namespaces)
#   WINE=0     skips the Windows build under Wine
#   SEED=N     another game (2027 unless given)
#   JOBS=N     cores for the publisher and the builds (5 unless given)
#   ROUNDS=N   rounds on loopback and under Wine (2 unless given)
#   REBUILD=0  skips bench/rebuild_bench.sh, which otherwise follows when
#              it is there
#
# Everything is made in a folder under /tmp (about 20 GiB at SCALE=1) and
# removed at the end, also on failure, with the namespaces, the link, nginx
# and Wine's server. About 20 minutes at SCALE=1, 2 at SCALE=16.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/patch-bench"
windows="$root/build/patch-bench-windows"
scale="${SCALE:-1}"
link="${LINK:-1}"
wine="${WINE:-1}"
jobs="${JOBS:-5}"

if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root/bench/patch" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j "$jobs" --target patch_game updater-cli updater-publish >/dev/null
if [[ "$wine" == 1 ]]; then
  if [[ ! -f "$windows/build.ninja" ]]; then
    (cd "$root" && cmake --preset windows -B "$windows" -DUPDATER_ALLOW_SAMPLE_DEPLOYMENT=ON \
      -DUPDATER_BUILD_TESTS=OFF >/dev/null)
  fi
  cmake --build "$windows" -j "$jobs" --target updater-cli >/dev/null
fi

source "$root/bench/lib/nginx.sh"
work="$(mktemp -d /tmp/patch-bench.XXXXXX)"
# Names of this run's namespaces: short, as an interface name must be.
tag="pb$$"
server_ns="$tag-srv" player_ns="$tag-ply"
cleanup() {
  nginx_stop "$work/nginx"
  nginx_stop "$work/nginx-link"
  if [[ -f "$work/wirefilter.pgid" ]]; then kill -- "-$(cat "$work/wirefilter.pgid")" 2>/dev/null || true; fi
  if [[ -f "$work/switch.pid" ]]; then kill "$(cat "$work/switch.pid")" 2>/dev/null || true; fi
  ip netns del "$player_ns" 2>/dev/null || true
  ip netns del "$server_ns" 2>/dev/null || true
  if [[ -n "${WINEPREFIX:-}" ]]; then wineserver -k 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# The rows run in a process group of their own, so that an interrupted
# bench ends every program it started before its folder goes.
stop_rows() {
  if [[ -n "${rows:-}" ]]; then
    kill -- "-$rows" 2>/dev/null || true
    wait "$rows" 2>/dev/null || true
  fi
  exit 130
}
trap stop_rows INT TERM

mkdir -p "$work/site-chunked" "$work/site-whole" "$work/logs"
loop_chunked="$(nginx_free_port)"
loop_whole="$(nginx_free_port)"
NGINX_ACCESS_LOG="$work/logs/loopback.log" nginx_start "$work/nginx" \
  "127.0.0.1:$loop_chunked=$work/site-chunked" "127.0.0.1:$loop_whole=$work/site-whole"

# The delayed link: nginx in one namespace, the player in the other, and
# between them a hub (vde_switch with a tap in the server's namespace) and
# wirefilter (with a tap in the player's), which holds each frame 20 ms in
# each direction and lets 100 Mbit/s through. The addresses are the
# documentation range's, which nothing outside these namespaces uses.
server_address=192.0.2.1
player_address=192.0.2.2
if [[ "$link" == 1 ]]; then
  ip netns add "$server_ns"
  ip netns add "$player_ns"
  ip netns exec "$server_ns" vde_switch --daemon --hub --tap "$tag-s" --sock "$work/switch" \
    --pidfile "$work/switch.pid" </dev/null >"$work/logs/switch.txt" 2>&1
  for ((i = 0; i < 100; i++)); do [[ -S "$work/switch/ctl" ]] && break; sleep 0.05; done
  # wirefilter reads commands from its standard input and stops at its end,
  # hence the endless sleep in front of it; the group is ended as one.
  ip netns exec "$player_ns" setsid -f sh -c 'echo $$ >"$0"; sleep infinity | exec wirefilter \
    -v "$1:tap://$2" -d 20 -b 12500000' "$work/wirefilter.pgid" "$work/switch" "$tag-p" \
    </dev/null >"$work/logs/wirefilter.txt" 2>&1
  for ((i = 0; i < 100; i++)); do ip netns exec "$player_ns" ip link show "$tag-p" >/dev/null 2>&1 && break; sleep 0.05; done
  ip netns exec "$server_ns" ip addr add "$server_address/24" dev "$tag-s"
  ip netns exec "$player_ns" ip addr add "$player_address/24" dev "$tag-p"
  for ns in "$server_ns" "$player_ns"; do ip netns exec "$ns" ip link set lo up; done
  ip netns exec "$server_ns" ip link set "$tag-s" up
  ip netns exec "$player_ns" ip link set "$tag-p" up
  NGINX_NETNS="$server_ns" NGINX_ACCESS_LOG="$work/logs/link.log" nginx_start "$work/nginx-link" \
    "$server_address:80=$work/site-chunked" "$server_address:81=$work/site-whole"
fi

if [[ "$wine" == 1 ]]; then
  export WINEPREFIX="$work/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
  unset DISPLAY WAYLAND_DISPLAY
  mkdir -p "$WINEPREFIX"
  wineserver -p
  wineboot -i 2>/dev/null
fi

options=()
if [[ "$link" == 1 ]]; then options+=(--link "$player_ns,$server_address,80,81"); fi
if [[ "$wine" == 1 ]]; then options+=(--wine "$windows/cli/updater-cli.exe"); fi
setsid python3 "$root/bench/patch/patch_bench.py" --work "$work" --scale "$scale" --seed "${SEED:-2027}" \
  --jobs "$jobs" --rounds "${ROUNDS:-2}" --game "$build/patch_game" --cli "$build/updater/cli/updater-cli" \
  --publish "$build/updater/tools/updater-publish" --loopback "$loop_chunked,$loop_whole" "${options[@]}" &
rows=$!
wait "$rows"
rows=""

# The rebuild of a large file from its old copy has a bench of its own; its
# figures belong beside these when it is there (REBUILD=0 leaves it out).
if [[ "${REBUILD:-1}" == 1 && -f "$root/bench/rebuild_bench.sh" ]]; then
  echo
  echo "assembling the $((1024 / scale)) MiB archive from its old copy (bench/rebuild_bench.sh; target: at most 1.5 x md5sum):"
  sh "$root/bench/rebuild_bench.sh" "$((1024 / scale))" | sed 's/^/  /'
fi
