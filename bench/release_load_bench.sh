#!/usr/bin/env bash
# Releases under load: nginx on 127.0.0.1 serves a site while WORKERS (8)
# console updaters run in a loop and the client folder switches under them,
# ROUNDS (3) times n -> n+1 -> rollback -> n+2 -> n, PAUSE (1.0) seconds
# apart, within LIMIT (120) seconds. Prints the runs' outcomes, how many
# straddled a switch, and exits 1 when a success left a wrong file, an
# outcome was unexpected, or a failure was not followed by a success. Not
# part of the test suite; run on demand:
#
#   bash bench/release_load_bench.sh
#
# Builds updater-cli and updater-publish in Release into build/bench.
# Everything is made under /tmp and removed afterwards, also on failure.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench"
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPDATER_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target updater-publish updater-cli >/dev/null
work="$(mktemp -d /tmp/release-load-bench.XXXXXX)"
# nginx, started by root, reads the site as "nobody".
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
python3 "$root/bench/release_load_bench.py" "$build/tools/updater-publish" "$build/cli/updater-cli" "$work"
