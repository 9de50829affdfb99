#!/usr/bin/env bash
# The one-command demo: installs what is needed, builds, makes a small sample
# game, publishes it with updater-publish under a fresh key, serves it from
# nginx on 127.0.0.1 (an ordinary process with its own configuration and
# port), writes the development config.json beside the updater and starts
# the window. Without a display it runs the same update headless and saves a
# screenshot. The server is stopped when the script ends, however it ends.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
self="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"

# On the virtual display: start the window, press "Check for Updates", wait
# until every file of the manifest is installed, photograph the window and
# close it.
on_display() {
  local updater="$1" shot="$2" install="$3" manifest="$4" resources="$5"
  (cd "$resources" && exec "$updater") &
  local app=$! id=""
  for _ in $(seq 1 200); do
    id="$(xdotool search --onlyvisible --pid "$app" 2>/dev/null | head -n 1 || true)"
    [[ -n "$id" ]] && break
    sleep 0.05
  done
  if [[ -z "$id" ]]; then echo "demo.sh: the window did not appear" >&2; kill "$app"; return 1; fi
  sleep 0.5
  # The centre of "Check for Updates" in the window's fixed layout, below
  # the banner, the selector, the status line and the bar.
  xdotool mousemove --window "$id" 151 258 click 1
  local done=""
  if python3 - "$manifest" "$install" <<'PY'
import hashlib, json, os, sys, time
manifest, install = json.load(open(sys.argv[1])), sys.argv[2]
def installed():
    for rel, entry in manifest.items():
        path = os.path.join(install, rel)
        if not os.path.isfile(path) or hashlib.md5(open(path, "rb").read()).hexdigest() != entry["hash"]:
            return False
    return True
for _ in range(600):
    if installed():
        sys.exit(0)
    time.sleep(0.1)
sys.exit(1)
PY
  then done=1; fi
  sleep 1  # the last status and the full bar are painted
  import -window "$id" "$shot"
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  [[ -n "$done" ]] || { echo "demo.sh: the update did not finish in the window" >&2; return 1; }
}
if [[ "${1:-}" == "--on-display" ]]; then
  shift
  on_display "$@"
  exit
fi

cd "$root"

bash scripts/setup.sh

build="$root/build/demo"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target updater updater-cli updater-publish
publish="$build/tools/updater-publish"

# Everything of one demo lives here and is made afresh each time.
demo="$build/demo-run"
rm -rf "$demo"
mkdir -p "$demo"/{game,keys,www,nginx/tmp,install}

echo "== a sample game in $demo/game"
game="$demo/game"
mkdir -p "$game/system" "$game/data/maps" "$game/data/config"
head -c 200000 /dev/urandom >"$game/system/orvanel.exe"
for i in $(seq 1 4000); do echo "row $i: grass grass water grass stone stone grass"; done >"$game/data/maps/first map.txt"
printf 'volume=80\nlanguage=en\n' >"$game/data/config/game.cfg"
printf 'Welcome to Orvanel.\n' >"$game/readme.txt"

echo "== publishing it under a fresh key"
public_key="$("$publish" keygen --out "$demo/keys/demo-key.pem")"
client_name="Zelth.Main"
access_key="$(openssl rand -hex 32)"
"$publish" build --key "$demo/keys/demo-key.pem" --from "$game" --to "$demo/www/$access_key"
echo "public key: $public_key"

# A port that is free now; nginx reports at once if someone took it since.
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
prefix="$demo/nginx"
# Started by root, nginx hands its worker to "nobody", who cannot reach a
# checkout below a private folder (/root, a mktemp folder); the server
# listens on 127.0.0.1 only and serves nothing but the demo's client folder.
worker_user=""
if [[ $(id -u) -eq 0 ]]; then worker_user="user root;"; fi
cat >"$prefix/nginx.conf" <<CONF
daemon off;
$worker_user
worker_processes 1;
pid $prefix/nginx.pid;
error_log $prefix/error.log warn;
events { worker_connections 64; }
http {
  log_format request '\$request \$status';
  access_log $prefix/access.log request;
  client_body_temp_path $prefix/tmp/body;
  proxy_temp_path $prefix/tmp/proxy;
  fastcgi_temp_path $prefix/tmp/fastcgi;
  uwsgi_temp_path $prefix/tmp/uwsgi;
  scgi_temp_path $prefix/tmp/scgi;
  types { application/json json; }
  default_type application/octet-stream;
  gzip off;
  server {
    listen 127.0.0.1:$port;
    root $demo/www;
  }
}
CONF

echo "== nginx on 127.0.0.1:$port"
nginx -p "$prefix/" -c "$prefix/nginx.conf" -e "$prefix/error.log" &
nginx_pid=$!
stop_nginx() {
  if kill -0 "$nginx_pid" 2>/dev/null; then
    kill -TERM "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
}
trap stop_nginx EXIT
trap 'exit 130' INT TERM

for _ in $(seq 1 200); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  kill -0 "$nginx_pid" 2>/dev/null || { cat "$prefix/error.log" >&2; exit 1; }
  sleep 0.05
done
"$publish" verify --public-key "$public_key" "http://127.0.0.1:$port/$access_key/"

# The development build reads config.json from its own folder, and installs
# the game there too: the updater is copied into a folder of its own. It
# finds banner.png and icon.ico in the working directory, so it is started
# from resources/.
install="$demo/install"
cp "$build/ui/updater" "$install/updater"
cat >"$install/config.json" <<JSON
{
  "connection": {"server_address": "127.0.0.1", "server_port": $port, "use_https": false},
  "access_keys": {"$client_name": "$access_key"},
  "default_client": "$client_name",
  "signing_keys": {"public": "$public_key"},
  "require_signature": true
}
JSON
echo "config: $install/config.json"

if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
  echo "== the updater window: press Check for Updates, then close the window to end the demo"
  (cd "$root/resources" && "$install/updater")
  echo "installed game: $install"
  exit 0
fi

echo "== no display: the same update in the window on a virtual display"
shot="$demo/screenshot.png"
if QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 800x600x24" bash "$self" --on-display \
  "$install/updater" "$shot" "$install" "$demo/www/$access_key/manifest.json" "$root/resources"; then
  echo "== the same installation checked with updater-cli"
  "$build/cli/updater-cli" --install-dir "$install" --config "$install/config.json" --client "$client_name" \
    2>/dev/null | tail -n 1
else
  # The press missed (a different font moves the button): the console
  # front-end runs the same update, and the window is photographed after.
  echo "== the window's run did not finish; the same update with updater-cli"
  "$build/cli/updater-cli" --install-dir "$install" --config "$install/config.json" --client "$client_name"
  bash scripts/screenshot.sh "$install/updater" "$shot"
fi
echo "screenshot: $shot"
echo "installed game: $install"
